#pragma once

// Argument binding and the conversions of Python values into C++ values,
// with the exact texts that Python callers see.
//
// Binding (bind_arguments) maps the positional and keyword arguments of a
// call onto the parameter list; every parameter is positional-or-keyword.
// Its failures are TypeErrors whose text starts with the function's display
// name, e.g. "PyTag.__new__() missing 2 required positional arguments: 'a'
// and 'b'". Conversion (from_py) turns one Python value into one C++ value
// by the parameter's kind; extract_argument adds the "argument 'name': "
// prefix to a conversion failure whose class is exactly TypeError.
//
// Conversions may run arbitrary Python code (__index__ of an item,
// __len__/__iter__/__getitem__ of a user sequence). Every item is held by a
// new reference while it is converted, and a sequence is read through a
// snapshot list taken first, so one that changes while it is read cannot
// move items under the conversion.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py.h"

namespace virelantix::binding {

struct Param {
  const char* name;
  bool required = true;  // false: the parameter defaults to None
  // Given by keyword only; such parameters come last. Positional arguments
  // beyond the others are refused with the text that has no keyword-only
  // parameters, so adding one changes no existing text.
  bool keyword_only = false;
};

// Binds the arguments of a vectorcall-style call (METH_FASTCALL |
// METH_KEYWORDS); every parameter is positional-or-keyword unless marked
// keyword-only. `out` gets one borrowed pointer per parameter, nullptr for
// a parameter left to its default. False with TypeError set on failure.
bool bind_arguments(const char* display_name, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

// The same for a tuple and an optional dict (constructors).
bool bind_arguments(const char* display_name, std::span<const Param> params, PyObject* args,
                    PyObject* kwargs, std::span<PyObject*> out);

// Raises the type refusal "'<type of obj>' object cannot be converted to
// '<expected>'" (TypeError); returns false.
bool refuse_type(PyObject* obj, const char* expected);

// Raises OverflowError "out of range integral type conversion attempted";
// returns false.
bool refuse_range();

// A dict parameter: a dict itself, borrowed for the call, or a dict copied
// from any other collections.abc.Mapping (owned here). Anything else is
// refused with the text of a dict.
struct Dict {
  PyObject* object = nullptr;
  PyRef copy;
};

// A file-system path: a str, or an os.PathLike whose __fspath__() gives a
// str or bytes (bytes decoded as os.fsdecode does). Anything else is
// refused with the text of a str.
struct FsPath {
  std::string text;
};

// ---- parameter kinds. Each returns false with a Python exception set.

bool from_py(PyObject* obj, std::string& out);             // text: a str, as UTF-8
bool from_py(PyObject* obj, bool& out);                    // flag: True or False only
bool from_py(PyObject* obj, Dict& out);                    // dictionary (any Mapping)
bool from_py(PyObject* obj, FsPath& out);                  // path: str or os.PathLike
bool from_py(PyObject* obj, int32_t& out);                 // signed 32-bit integer
bool from_py(PyObject* obj, uint64_t& out);                // unsigned 64-bit integer
bool from_py(PyObject* obj, uint8_t& out);                 // byte
bool from_py(PyObject* obj, std::array<int32_t, 3>& out);  // tuple of three
// list of byte, with fast paths for bytes, bytearray and byte memoryviews
// that give the same results and errors as the item-by-item path.
bool from_py(PyObject* obj, std::vector<uint8_t>& out);

// A snapshot of a sequence parameter: a list of new references to its items,
// or nullptr with the refusal set (a str, or not a sequence).
PyRef sequence_snapshot(PyObject* obj);

// List of X read item by item (the general path of every list kind).
template <class T>
bool items_from_py(PyObject* obj, std::vector<T>& out) {
  PyRef items = sequence_snapshot(obj);
  if (!items) return false;
  const Py_ssize_t n = PyList_Size(items.get());
  std::vector<T> result;
  result.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = hold(PyList_GetItem(items.get(), i));
    T value{};
    if (!from_py(item.get(), value)) return false;
    result.push_back(std::move(value));
  }
  out = std::move(result);
  return true;
}

template <class T>
bool from_py(PyObject* obj, std::vector<T>& out) {  // list of T
  return items_from_py(obj, out);
}

template <class T>
bool from_py(PyObject* obj, std::optional<T>& out) {  // optional X
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!from_py(obj, value)) return false;
  out = std::move(value);
  return true;
}

// Converts parameter `name`'s argument. A failure of class exactly TypeError
// becomes TypeError "argument '<name>': <its text>"; any other exception
// keeps its class and text and gets the note "in argument '<name>'".
bool prefix_argument_error(const char* name);

// Appends `note` to the pending exception's __notes__ (the list that
// tracebacks print under the message from Python 3.11 on); the exception is
// otherwise unchanged, and a note that cannot be added is left out.
void add_note(std::string_view note);

template <class T>
bool extract_argument(const char* name, PyObject* obj, T& out) {
  if (from_py(obj, out)) return true;
  prefix_argument_error(name);
  return false;
}

// ---- values back to Python; each returns a new reference or nullptr.

PyObject* to_py(const std::string& text);
PyObject* to_py(bool flag);
PyObject* to_py(int32_t number);
PyObject* to_py(uint64_t number);
// A byte vector as a list of int.
PyObject* to_py(const std::vector<uint8_t>& bytes);

// A list of the converted items.
template <class T>
PyObject* to_py(const std::vector<T>& items) {
  PyRef list = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_py(items[i]);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

}  // namespace virelantix::binding
