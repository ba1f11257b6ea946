#pragma once

// The Arrow PyCapsule interface on the interpreter's side: taking a table
// from any object that offers it, and the object a read hands back when
// pyarrow is not installed.
//
//   obj.__arrow_c_stream__(requested_schema=None)
//       -> PyCapsule "arrow_array_stream" (ArrowArrayStream*)
//   obj.__arrow_c_array__(requested_schema=None)
//       -> (PyCapsule "arrow_schema", PyCapsule "arrow_array")
//
// A consumer moves the struct out of the capsule (leaving its `release`
// null), so that the capsule's destructor, which releases a struct still
// set, does nothing.

#include "arrow.h"
#include "classes.h"
#include "py.h"

namespace virelantix::binding::arrow {

// Releases `owned` with the interpreter lock held and any pending exception
// set aside: a producer's release callback may run Python code, which must
// not start with an exception set.
template <class S>
void release_aside(Owned<S>& owned) {
  if (owned.released()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  owned.reset();
  PyErr_Restore(type, value, traceback);
}

// What a table argument gave: a stream (schema still to be asked for), or
// one record batch with its schema, and the sizes of the buffers behind
// them where the object states them. Destroyed with the lock held.
struct Input {
  OwnedStream stream;
  OwnedSchema schema;
  OwnedArray array;
  KnownBuffers known;

  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    release_aside(array);
    release_aside(schema);
    release_aside(stream);
  }
  bool is_stream() const { return !stream.released(); }
};

// Takes the table out of `obj`, preferring __arrow_c_stream__, and the
// sizes of its buffers when `obj` is a pyarrow Table or RecordBatch (the
// buffers pyarrow exports are the ones its arrays hold); false with the
// exception set (TypeError naming `argument` when `obj` offers neither).
bool import_input(PyObject* obj, const char* argument, Input& out);

// "virelantix_engine.PyArrowStream": a finished table whose
// __arrow_c_stream__ hands its one stream over to the first consumer.
extern ClassDef py_arrow_stream_class;
PyObject* new_arrow_stream(OwnedStream stream);

// The table for the caller: a pyarrow.Table made from `stream_object` when
// pyarrow imports, else `stream_object` itself. Takes the reference over.
PyObject* to_table(PyObject* stream_object);

}  // namespace virelantix::binding::arrow
