/*
 * Takes Arrow data from Python objects through the PyCapsule protocol and hands finished tables
 * back to Python. import_input asks an object for __arrow_c_stream__ first, then
 * __arrow_c_array__, and moves each capsule's struct into the Input with take_capsule. For a
 * pyarrow Table or RecordBatch it also records each CPU buffer's address and size, then seals the
 * known buffers. A PyArrowStream holds one stream, and its __arrow_c_stream__ moves that stream
 * into a heap struct owned by a new capsule, so only the first call succeeds. to_table turns such
 * an object into a pyarrow Table when pyarrow imports, and otherwise returns the object unchanged.
 */
#include "arrow_py.h"

#include <utility>

#include "args.h"
#include "guard.h"

namespace virelantix::binding::arrow {
namespace {

// The protocol fixes these names; PyCapsule_IsValid and PyCapsule_GetPointer check them exactly.
constexpr const char* kStreamCapsule = "arrow_array_stream";
constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kArrayCapsule = "arrow_array";

// Moves the struct out of a capsule of the protocol.
template <class S>
bool take_capsule(PyObject* capsule, const char* name, const char* method, Owned<S>& out) {
  // PyCapsule_IsValid sets no exception for a non-capsule, a wrong name or a null pointer, so the
  // TypeError is raised here.
  if (!PyCapsule_IsValid(capsule, name)) {
    PyErr_Format(PyExc_TypeError, "%s() did not return a PyCapsule named '%s'", method, name);
    return false;
  }
  auto* s = static_cast<S*>(PyCapsule_GetPointer(capsule, name));
  if (s == nullptr) return false;
  // A null release means another consumer already moved the struct out, so there is nothing left
  // to own.
  if (s->release == nullptr) {
    PyErr_Format(PyExc_ValueError, "the PyCapsule '%s' from %s() was already consumed", name,
                 method);
    return false;
  }
  // Only the struct's contents move into `out`; the memory it sits in stays the capsule's, which
  // frees it in its own destructor.
  out = Owned<S>(*s);
  return true;
}

// The bound method `name` of `obj`; null without an exception when it has
// none.
PyRef method_of(PyObject* obj, const char* name) {
  PyRef method = steal(PyObject_GetAttrString(obj, name));
  // A missing method becomes null with no exception; any other failure keeps its exception, so
  // callers test PyErr_Occurred to tell the two apart.
  if (!method && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return method;
}

// Calls `each` with every item of the iterable `obj`; false with the
// exception set.
template <class F>
bool for_each_item(PyObject* obj, F&& each) {
  PyRef iterator = steal(PyObject_GetIter(obj));
  if (!iterator) return false;
  // PyIter_Next returns null both at the end and on error; the check after the loop tells which.
  while (PyRef item = steal(PyIter_Next(iterator.get()))) {
    if (!each(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// Compares the type's __module__ and __name__ so that pyarrow need not be imported. An unreadable
// attribute counts as no match, with the exception cleared.
bool type_is(PyObject* obj, const char* module, const char* name) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef m = steal(PyObject_GetAttrString(type, "__module__"));
  PyRef n = steal(PyObject_GetAttrString(type, "__name__"));
  if (!m || !n) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(m.get()) && PyUnicode_Check(n.get()) &&
         PyUnicode_CompareWithASCIIString(m.get(), module) == 0 &&
         PyUnicode_CompareWithASCIIString(n.get(), name) == 0;
}

// The buffers of one pyarrow Array: Array.buffers() gives each buffer (or
// None), with its .address and .size; a buffer in another device's memory
// is left out.
bool add_array_buffers(PyObject* array, KnownBuffers& out) {
  PyRef buffers = steal(PyObject_CallMethod(array, "buffers", nullptr));
  if (!buffers) return false;
  return for_each_item(buffers.get(), [&](PyObject* buffer) {
    // None stands for a buffer the array does not have, such as a validity bitmap when there are
    // no nulls.
    if (buffer == Py_None) return true;
    // A pyarrow without is_cpu holds its buffers in main memory.
    PyRef cpu = steal(PyObject_GetAttrString(buffer, "is_cpu"));
    if (!cpu) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
    } else if (cpu.get() != Py_True) {
      return true;
    }
    PyRef address = steal(PyObject_GetAttrString(buffer, "address"));
    PyRef size = address ? steal(PyObject_GetAttrString(buffer, "size")) : nullptr;
    if (!size) return false;
    // Both conversions run before the single error check; a negative or oversized value raises
    // OverflowError, and the walk fails.
    const unsigned long long at = PyLong_AsUnsignedLongLong(address.get());
    const unsigned long long bytes = PyLong_AsUnsignedLongLong(size.get());
    if (PyErr_Occurred()) return false;
    out.add(reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), bytes);
    return true;
  });
}

// Table.columns are ChunkedArrays of Arrays, RecordBatch.columns Arrays.
bool pyarrow_buffers(PyObject* obj, KnownBuffers& out) {
  const bool table = type_is(obj, "pyarrow.lib", "Table");
  // Any other type adds no buffers and succeeds, which leaves the sizes unknown.
  if (!table && !type_is(obj, "pyarrow.lib", "RecordBatch")) return true;
  PyRef columns = steal(PyObject_GetAttrString(obj, "columns"));
  if (!columns) return false;
  return for_each_item(columns.get(), [&](PyObject* column) {
    // A RecordBatch column is an Array; a Table column is a ChunkedArray, whose chunks are walked
    // one by one.
    if (!table) return add_array_buffers(column, out);
    PyRef chunks = steal(PyObject_GetAttrString(column, "chunks"));
    return chunks && for_each_item(chunks.get(), [&](PyObject* chunk) {
             return add_array_buffers(chunk, out);
           });
  });
}

// ---------------------------------------------------------------- PyArrowStream

struct StreamObject {
  OwnedStream stream;
};

// Capsule destructor. It cannot raise, so a failed lookup only clears the error. It releases the
// stream only if no consumer moved it out, then frees the struct that stream_export allocated.
void destroy_stream_capsule(PyObject* capsule) {
  auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  if (s == nullptr) {
    PyErr_Clear();
    return;
  }
  if (s->release != nullptr) s->release(s);
  delete s;
}

PyObject* stream_export(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    // A requested schema is a wish the protocol lets a producer decline:
    // the table is offered as it is, and the consumer casts.
    static constexpr Param params[] = {{"requested_schema", false}};
    // bind_arguments fills this slot; the requested schema is never read.
    PyObject* a[1];
    if (!bind_arguments("PyArrowStream.__arrow_c_stream__()", params, args, nargs, kwnames, a)) {
      return nullptr;
    }
    auto& state = value_of<StreamObject>(self);
    if (state.stream.released()) {
      PyErr_SetString(PyExc_ValueError,
                      "the table's Arrow stream was already taken by an earlier consumer");
      return nullptr;
    }
    auto heap = std::make_unique<ArrowArrayStream>();
    // The capsule is made before the stream moves. If PyCapsule_New fails, the stream stays in the
    // object for a later call, and unique_ptr frees the empty struct.
    heap->release = nullptr;
    PyObject* capsule = PyCapsule_New(heap.get(), kStreamCapsule, &destroy_stream_capsule);
    if (capsule == nullptr) return nullptr;
    // From here the capsule's destructor owns the heap struct.
    state.stream.move_to(heap.release());
    return capsule;
  });
}

PyObject* stream_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    return PyUnicode_FromString(value_of<StreamObject>(self).stream.released()
                                    ? "<virelantix_engine.PyArrowStream (taken)>"
                                    : "<virelantix_engine.PyArrowStream>");
  });
}

// The cast through void(*)() is the usual way to store a fastcall function in PyMethodDef's
// PyCFunction slot.
PyMethodDef stream_methods[] = {
    {"__arrow_c_stream__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&stream_export)),
     METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "Hands the table over as an Arrow C stream (a PyCapsule named\n"
     "'arrow_array_stream'); only the first call succeeds. The requested schema is\n"
     "not applied."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<StreamObject>)},
    {Py_tp_methods, stream_methods},
    {Py_tp_repr, reinterpret_cast<void*>(&stream_repr)},
    {0, nullptr},
};

}  // namespace

ClassDef py_arrow_stream_class{
    "virelantix_engine.PyArrowStream",
    "A table read from a bundle, offered through the Arrow PyCapsule interface\n"
    "(__arrow_c_stream__) to the first consumer that takes it, such as\n"
    "polars.from_arrow or pyarrow.table.",
    sizeof(Object<StreamObject>),
    stream_slots,
};

PyObject* new_arrow_stream(OwnedStream stream) {
  return new_object(py_arrow_stream_class, StreamObject{std::move(stream)});
}

bool import_input(PyObject* obj, const char* argument, Input& out) {
  auto with_sizes = [&](bool taken) {
    // Buffer sizes are gathered only after a successful take. A failed take leaves `known`
    // unsealed.
    if (!taken || !pyarrow_buffers(obj, out.known)) return false;
    out.known.seal();
    return true;
  };
  // The stream is preferred. If the method exists but its call fails, the null capsule makes this
  // return false with the call's exception.
  if (PyRef method = method_of(obj, "__arrow_c_stream__")) {
    PyRef capsule = steal(PyObject_CallNoArgs(method.get()));
    return with_sizes(capsule && take_capsule(capsule.get(), kStreamCapsule, "__arrow_c_stream__",
                                              out.stream));
  }
  // method_of returned null with an exception other than AttributeError.
  if (PyErr_Occurred()) return false;
  if (PyRef method = method_of(obj, "__arrow_c_array__")) {
    PyRef pair = steal(PyObject_CallNoArgs(method.get()));
    if (!pair) return false;
    if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2) {
      PyErr_SetString(PyExc_TypeError,
                      "__arrow_c_array__() did not return a tuple of two PyCapsules");
      return false;
    }
    // The schema is taken before the array. If the array take fails, the schema already sits in
    // `out`, and Input's destructor releases it.
    return with_sizes(take_capsule(PyTuple_GetItem(pair.get(), 0), kSchemaCapsule,
                                   "__arrow_c_array__", out.schema) &&
                      take_capsule(PyTuple_GetItem(pair.get(), 1), kArrayCapsule,
                                   "__arrow_c_array__", out.array));
  }
  if (PyErr_Occurred()) return false;
  // Reached only when the object offers neither protocol.
  refuse_type(obj, "Arrow table (an object with __arrow_c_stream__ or __arrow_c_array__)");
  prefix_argument_error(argument);
  return false;
}

PyObject* to_table(PyObject* stream_object) {
  // Takes over the caller's reference; a null from a failed constructor passes straight through.
  PyRef owned = steal(stream_object);
  if (!owned) return nullptr;
  PyRef pyarrow = steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) {
    // Only an ImportError means pyarrow is absent; the caller then gets the PyArrowStream itself.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
    PyErr_Clear();
    return owned.release();
  }
  // Through a reader of the stream: pyarrow.table() first asks whether its
  // argument is a pandas DataFrame, which imports pandas (hundreds of
  // modules, a good part of a second) into a process that never used it.
  PyRef reader_class = steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
  if (!reader_class) return nullptr;
  if (PyRef from_stream = steal(PyObject_GetAttrString(reader_class.get(), "from_stream"))) {
    // from_stream takes the stream out of the object's capsule, and read_all gathers every batch
    // into one Table.
    PyRef reader = steal(PyObject_CallFunctionObjArgs(from_stream.get(), owned.get(), nullptr));
    if (!reader) return nullptr;
    return PyObject_CallMethod(reader.get(), "read_all", nullptr);
  }
  // Only a missing from_stream falls back to pyarrow.table; any other error propagates.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  // A pyarrow older than RecordBatchReader.from_stream.
  PyRef table = steal(PyObject_GetAttrString(pyarrow.get(), "table"));
  if (!table) return nullptr;
  return PyObject_CallFunctionObjArgs(table.get(), owned.get(), nullptr);
}

}  // namespace virelantix::binding::arrow
