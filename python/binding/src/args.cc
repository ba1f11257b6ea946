/*
 * Binds Python call arguments to a parameter list and converts each argument into a C++ value,
 * raising Python exceptions with fixed texts on failure. Both bind_arguments overloads flatten
 * their input into positional pointers and ordered (name, value) pairs. They then pass these to
 * bind_params, which fills one borrowed slot per parameter. The from_py overloads then convert the
 * slots one by one. When a conversion fails, extract_argument calls prefix_argument_error, which
 * renames the TypeError or uses add_note to name the failing argument. Values go back through
 * to_py, and each call returns a new reference, or nullptr with an error set.
 */
#include "args.h"

#include <cstring>
#include <limits>
#include <string>

#include "errors.h"

namespace virelantix::binding {
namespace {

// Caller text (a keyword name, a type's name, an exception's text) is quoted
// whole up to the message limit.
void raise_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, bounded_message(text).c_str());
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// The UTF-8 text of a keyword name; keyword names are always str.
std::string keyword_text(PyObject* name) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  // A name that cannot be encoded shows as ? in the message; its encoding error is cleared so that
  // only the TypeError set afterwards stays pending.
  if (!text) {
    PyErr_Clear();
    return "?";
  }
  return std::string(text, static_cast<size_t>(size));
}

// The shared core: `positional` are the positional arguments, `keywords`
// the (name, value) pairs in the order given.
bool bind_params(const char* display_name, std::span<const Param> params,
                 std::span<PyObject* const> positional,
                 const std::vector<std::pair<PyObject*, PyObject*>>& keywords,
                 std::span<PyObject*> out) {
  const size_t n = params.size();
  // Every slot starts empty, so a non-null slot later means the parameter is already bound; the
  // duplicate-keyword check depends on this.
  for (auto& slot : out) slot = nullptr;

  // The text counts the parameters that positional arguments can fill.
  size_t slots = 0;
  while (slots < n && !params[slots].keyword_only) ++slots;
  // Example: three non-keyword-only parameters, the third optional, and four positional arguments
  // give "takes from 2 to 3 positional arguments but 4 were given".
  if (positional.size() > slots) {
    size_t required = 0;
    for (size_t i = 0; i < slots; ++i) required += params[i].required ? 1 : 0;
    std::string text = display_name;
    if (required == slots) {
      text += " takes " + std::to_string(slots);
    } else {
      text += " takes from " + std::to_string(required) + " to " + std::to_string(slots);
    }
    text += " positional arguments but " + std::to_string(positional.size()) +
            (positional.size() == 1 ? " was" : " were") + " given";
    raise_type_error(text);
    return false;
  }
  // Positional arguments fill the first slots in order, so a keyword naming one of these
  // parameters then hits the multiple-values error.
  for (size_t i = 0; i < positional.size(); ++i) out[i] = positional[i];

  for (const auto& [name, value] : keywords) {
    size_t index = n;
    // Names are matched by exact comparison with each parameter's ASCII name, in a linear search
    // over every parameter, keyword-only ones included.
    for (size_t i = 0; i < n; ++i) {
      if (PyUnicode_CompareWithASCIIString(name, params[i].name) == 0) {
        index = i;
        break;
      }
    }
    if (index == n) {
      raise_type_error(std::string(display_name) + " got an unexpected keyword argument '" +
                       keyword_text(name) + "'");
      return false;
    }
    // The slot may have been filled by a positional argument or by an earlier keyword with the
    // same name.
    if (out[index] != nullptr) {
      raise_type_error(std::string(display_name) + " got multiple values for argument '" +
                       params[index].name + "'");
      return false;
    }
    out[index] = value;
  }

  // Missing required parameters are collected in parameter order and reported together, e.g.
  // "missing 2 required positional arguments: 'a' and 'b'".
  std::vector<const char*> missing;
  for (size_t i = 0; i < n; ++i) {
    if (params[i].required && out[i] == nullptr) missing.push_back(params[i].name);
  }
  if (!missing.empty()) {
    raise_type_error(std::string(display_name) + " missing " + std::to_string(missing.size()) +
                     " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                     quoted_list(missing));
    return false;
  }
  return true;
}

// type(obj).__qualname__ as text.
std::string type_name(PyObject* obj) {
  // The attribute is looked up on the type, not on the instance. A failed lookup or a result that
  // is not a str falls back to "object", with any error cleared.
  PyRef name =
      steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(text, static_cast<size_t>(size));
    }
  }
  PyErr_Clear();
  return "object";
}

// The value of an integer-index object as a signed 64-bit integer; the
// interpreter's TypeError or OverflowError otherwise.
bool index_as_int64(PyObject* obj, long long& out) {
  // PyNumber_Index accepts int and objects with __index__, so a float fails here with the
  // interpreter's TypeError.
  PyRef index = steal(PyNumber_Index(obj));
  if (!index) return false;
  out = PyLong_AsLongLong(index.get());
  // -1 is also a valid result, so it means failure only when an exception is pending, e.g. the
  // OverflowError for an int beyond 64 bits.
  return !(out == -1 && PyErr_Occurred());
}

// A memoryview whose items are single unsigned bytes in one dimension:
// item by item it gives exactly the bytes of tobytes().
PyRef byte_memoryview_bytes(PyObject* obj) {
  // Returns nullptr with no error pending whenever the fast path does not apply, so the caller
  // falls back to reading item by item.
  PyRef format = steal(PyObject_GetAttrString(obj, "format"));
  PyRef ndim = steal(PyObject_GetAttrString(obj, "ndim"));
  if (!format || !ndim) {
    PyErr_Clear();  // e.g. released: the item-by-item path raises its error
    return nullptr;
  }
  // Only format "B" in one dimension qualifies; a memoryview cast to "b", or one with two
  // dimensions, takes the item-by-item path.
  if (PyUnicode_CompareWithASCIIString(format.get(), "B") != 0 || PyLong_AsLong(ndim.get()) != 1) {
    PyErr_Clear();
    return nullptr;
  }
  PyRef bytes = steal(PyObject_CallMethod(obj, "tobytes", nullptr));
  // A failing tobytes() also falls back rather than raising.
  if (!bytes) PyErr_Clear();
  return bytes;
}

}  // namespace

bool bind_arguments(const char* display_name, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
  // In a vectorcall, the keyword values follow the nargs positional values in args, and kwnames
  // holds their names in the same order.
  std::vector<std::pair<PyObject*, PyObject*>> keywords;
  if (kwnames != nullptr) {
    const Py_ssize_t k = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < k; ++i) {
      keywords.emplace_back(PyTuple_GetItem(kwnames, i), args[nargs + i]);
    }
  }
  return bind_params(display_name, params,
                     std::span<PyObject* const>(args, static_cast<size_t>(nargs)), keywords, out);
}

bool bind_arguments(const char* display_name, std::span<const Param> params, PyObject* args,
                    PyObject* kwargs, std::span<PyObject*> out) {
  // Tuple items and dict entries are borrowed; PyDict_Next gives the keywords in the dict's
  // insertion order.
  std::vector<PyObject*> positional;
  const Py_ssize_t n = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < n; ++i) positional.push_back(PyTuple_GetItem(args, i));
  std::vector<std::pair<PyObject*, PyObject*>> keywords;
  if (kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.emplace_back(key, value);
  }
  return bind_params(display_name, params, positional, keywords, out);
}

// Example: obj = 3 with expected "str" gives "'int' object cannot be converted to 'str'".
bool refuse_type(PyObject* obj, const char* expected) {
  std::string text = "'";
  text += type_name(obj);
  text += "' object cannot be converted to '";
  text += expected;
  text += "'";
  raise_type_error(text);
  return false;
}

bool refuse_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

void add_note(std::string_view note) {
  // With no pending exception there is nothing to annotate.
  if (!PyErr_Occurred()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising turns value into an exception instance, so that __notes__ can be read from it and
  // set on it.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    // The note is an addition: when it cannot be made, the failure goes on
    // without it.
    PyRef notes = steal(PyObject_GetAttrString(value, "__notes__"));
    // A missing __notes__ is created as a new empty list; if it cannot be attached, the note is
    // dropped.
    if (!notes) {
      PyErr_Clear();
      notes = steal(PyList_New(0));
      if (notes && PyObject_SetAttrString(value, "__notes__", notes.get()) < 0) notes.reset();
    }
    PyRef text =
        steal(PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
    // An existing __notes__ that is not a list is left alone, and the note is dropped.
    if (!notes || !text || !PyList_Check(notes.get()) ||
        PyList_Append(notes.get(), text.get()) < 0) {
      PyErr_Clear();
    }
  }
  // The fetched exception is restored on every path, so the caller gets the same exception with at
  // most one extra note.
  PyErr_Restore(type, value, traceback);
}

// Every path returns false, so a caller can return its result directly.
bool prefix_argument_error(const char* name) {
  if (!PyErr_Occurred()) return false;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
    // Its text is the interpreter's or fixed (an integer out of range, a
    // tuple of another length, text that is not UTF-8): the argument is
    // named beside it, shown under the message in a traceback.
    add_note(std::string("in argument '") + name + "'");
    return false;
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // Owning the fetched references releases them on the early returns below. If str() or the
  // encoding fails, that new exception stays pending in place of the original.
  PyRef owned_type = steal(type), owned_value = steal(value);
  PyRef owned_traceback = steal(traceback);
  // After normalisation the exact type is compared by identity, so only a plain TypeError is
  // rebuilt.
  if (type != PyExc_TypeError) {  // a subclass of TypeError stays as it is
    PyErr_Restore(owned_type.release(), owned_value.release(), owned_traceback.release());
    add_note(std::string("in argument '") + name + "'");
    return false;
  }
  PyRef text = steal(value ? PyObject_Str(value) : nullptr);
  if (!text) return false;
  // Encoding with "replace" keeps lone surrogates in the text from failing the rebuilt message.
  PyRef utf8 = steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "replace"));
  if (!utf8) return false;
  // Example: an int given for argument 'name' ends as "argument 'name': 'int' object cannot be
  // converted to 'str'".
  raise_type_error(
      std::string("argument '") + name + "': " +
      std::string(PyBytes_AsString(utf8.get()), static_cast<size_t>(PyBytes_Size(utf8.get()))));
  return false;
}

bool from_py(PyObject* obj, std::string& out) {
  // str subclasses pass; bytes and anything else not a str are refused.
  if (!PyUnicode_Check(obj)) return refuse_type(obj, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);  // UnicodeEncodeError on surrogates
  if (!text) return false;
  out.assign(text, static_cast<size_t>(size));
  return true;
}

bool from_py(PyObject* obj, bool& out) {
  // PyBool_Check matches only True and False, so the ints 0 and 1 are refused too.
  if (!PyBool_Check(obj)) return refuse_type(obj, "bool");
  out = obj == Py_True;
  return true;
}

bool from_py(PyObject* obj, Dict& out) {
  // A dict or dict subclass is borrowed as it is, and any copy left in out by an earlier
  // conversion is dropped.
  if (PyDict_Check(obj)) {
    out.object = obj;
    out.copy.reset();
    return true;
  }
  // collections.abc is looked up on each call for anything that is not a dict; a failed import or
  // lookup leaves its exception pending.
  PyRef abc = steal(PyImport_ImportModule("collections.abc"));
  PyRef mapping = steal(abc ? PyObject_GetAttrString(abc.get(), "Mapping") : nullptr);
  if (!mapping) return false;
  const int is_mapping = PyObject_IsInstance(obj, mapping.get());
  if (is_mapping < 0) return false;
  if (is_mapping == 0) return refuse_type(obj, "dict");
  // A copy taken once: the mapping's own code (keys(), __getitem__) runs
  // here, never while the copy is read.
  PyRef copy = steal(PyDict_New());
  // PyDict_Merge calls the mapping's keys() and __getitem__, and any exception they raise
  // propagates.
  if (!copy || PyDict_Merge(copy.get(), obj, 1) < 0) return false;
  // out.object points into the copy that out now owns, so it stays valid as long as out holds the
  // copy.
  out.object = copy.get();
  out.copy = std::move(copy);
  return true;
}

bool from_py(PyObject* obj, FsPath& out) {
  if (PyUnicode_Check(obj)) return from_py(obj, out.text);
  // __fspath__ is looked up on the type; an object without it is refused with the text for a str.
  PyRef fspath =
      steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__"));
  if (!fspath) {
    PyErr_Clear();
    return refuse_type(obj, "str");
  }
  // PyOS_FSPath calls __fspath__ and raises its own TypeError when the result is neither str nor
  // bytes.
  PyRef path = steal(PyOS_FSPath(obj));
  if (!path) return false;
  if (PyBytes_Check(path.get())) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(path.get(), &bytes, &size) < 0) return false;
    // Bytes are decoded with the file-system encoding and error handler before the str conversion.
    path = steal(PyUnicode_DecodeFSDefaultAndSize(bytes, size));
    if (!path) return false;
  }
  return from_py(path.get(), out.text);
}

bool from_py(PyObject* obj, int32_t& out) {
  long long value = 0;
  if (!index_as_int64(obj, value)) return false;
  // Example: 2**31 passes index_as_int64 but gets refuse_range's OverflowError, while 2**63
  // already fails inside index_as_int64 with the interpreter's OverflowError.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return refuse_range();
  }
  out = static_cast<int32_t>(value);
  return true;
}

bool from_py(PyObject* obj, uint64_t& out) {
  PyRef index = steal(PyNumber_Index(obj));
  if (!index) return false;
  // PyLong_AsUnsignedLongLong raises OverflowError for a negative value or for one of 2**64 or
  // more.
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // 2**64-1 equals the error marker, so failure is assumed only when an exception is pending.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool from_py(PyObject* obj, uint8_t& out) {
  long long value = 0;
  if (!index_as_int64(obj, value)) return false;
  // Example: 255 becomes the byte 0xFF, while -1 and 256 get refuse_range's OverflowError.
  if (value < 0 || value > 255) return refuse_range();
  out = static_cast<uint8_t>(value);
  return true;
}

bool from_py(PyObject* obj, std::array<int32_t, 3>& out) {
  // A tuple or tuple subclass is required; a list of three is refused.
  if (!PyTuple_Check(obj)) return refuse_type(obj, "tuple");
  const Py_ssize_t n = PyTuple_Size(obj);
  // Example: a tuple of two gives ValueError "expected tuple of length 3, but got tuple of length
  // 2".
  if (n != 3) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", n);
    return false;
  }
  // Items go into a local array first, so out is left unchanged when a later item fails.
  std::array<int32_t, 3> result{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    // The extra reference keeps the item alive while its __index__ code runs.
    PyRef item = hold(PyTuple_GetItem(obj, i));
    if (!from_py(item.get(), result[static_cast<size_t>(i)])) return false;
  }
  out = result;
  return true;
}

PyRef sequence_snapshot(PyObject* obj) {
  // A str would otherwise pass as a sequence of characters, so it is refused with its own text
  // first.
  if (PyUnicode_Check(obj)) {
    raise_type_error("a str cannot be converted to a list of items");
    return nullptr;
  }
  if (!PySequence_Check(obj)) {
    refuse_type(obj, "Sequence");
    return nullptr;
  }
  // A failure while listing, e.g. from the sequence's own __iter__, leaves its exception pending,
  // and nullptr is returned.
  return steal(PySequence_List(obj));
}

bool from_py(PyObject* obj, std::vector<uint8_t>& out) {
  // Exact types only: a subclass may change what iteration yields.
  const char* data = nullptr;
  Py_ssize_t size = 0;
  bool fast = false;
  PyRef copy;
  if (PyBytes_CheckExact(obj)) {
    char* p = nullptr;
    if (PyBytes_AsStringAndSize(obj, &p, &size) < 0) return false;
    data = p;
    fast = true;
  } else if (PyByteArray_CheckExact(obj)) {
    data = PyByteArray_AsString(obj);
    size = PyByteArray_Size(obj);
    fast = true;
  } else if (PyMemoryView_Check(obj) && (copy = byte_memoryview_bytes(obj))) {
    char* p = nullptr;
    if (PyBytes_AsStringAndSize(copy.get(), &p, &size) < 0) return false;
    data = p;
    fast = true;
  }
  if (fast) {
    const auto* begin = reinterpret_cast<const uint8_t*>(data);
    // With size 0 the range is empty and nothing is added to data.
    out.assign(begin, size > 0 ? begin + size : begin);
    return true;
  }
  // Everything else, including subclasses of bytes and bytearray, is read item by item, and each
  // item is converted as a byte.
  return items_from_py(obj, out);
}

PyObject* to_py(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* to_py(bool flag) { return PyBool_FromLong(flag ? 1 : 0); }

PyObject* to_py(int32_t number) { return PyLong_FromLong(number); }

PyObject* to_py(uint64_t number) { return PyLong_FromUnsignedLongLong(number); }

PyObject* to_py(const std::vector<uint8_t>& bytes) {
  // If an item cannot be made, PyRef releases the partly filled list, and nullptr is returned with
  // the error pending.
  PyRef list = steal(PyList_New(static_cast<Py_ssize_t>(bytes.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < bytes.size(); ++i) {
    PyObject* item = PyLong_FromLong(bytes[i]);
    if (!item) return nullptr;
    // PyList_SetItem takes over the item's reference, so the item is not released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace virelantix::binding
