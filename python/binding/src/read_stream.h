#pragma once

// An opened bundle read as an Arrow stream (PySessionCapsule.read_arrow_stream):
// one record batch per data capsule, each capsule decrypted, decided and
// logged when the consumer pulls its batch, so that a reader holds one
// capsule's records and one batch at a time instead of the whole table.
//
// Every pull is a call on the opened bundle: it takes the bundle for shared
// use (guard.h: it waits for another thread's call, is refused in a forked
// child whose parent was using it, ...) and runs its read with the
// interpreter lock released, answering interrupts and reporting progress as
// read_arrow does. The stream holds a reference to the bundle's object, so
// the bundle lives as long as the stream. A pull that fails ends the stream
// (so does the end): every later pull gives the end. A stream dropped half
// way frees what it holds; the capsules it did not reach are neither read
// nor logged.
//
// Two forms of the same stream, by whether pyarrow imports:
// - a pyarrow.RecordBatchReader over an iterator of ours
//   (RecordBatchReader.from_batches): pyarrow calls the iterator with the
//   interpreter lock held, and raises the very exception object a pull
//   raised, so a failure keeps its class (PolicyError, ...);
// - else a PyArrowStream (arrow_py.h) whose C stream takes the interpreter
//   lock itself in get_next and release (a consumer may call them from any
//   thread, without it); a failure's class and message are then what
//   get_last_error gives, "<class>: <message>".
//
// Schema: the one read_arrow gives these columns, built before the first
// pull. A capsule whose string or binary column would pass 32-bit offsets
// (which read_arrow turns into the large form) comes as several batches,
// each within them.

#include <vector>

#include "classes.h"
#include "guard.h"
#include "progress.h"
#include "py.h"
#include "session/reader.h"

namespace virelantix::binding {

// The stream over `steps`, a read of `capsule`, which the object
// `capsule_object` (whose use flag is `flag`) owns. nullptr with the
// exception set.
PyObject* new_read_stream(PyObject* capsule_object, BorrowFlag& flag,
                          const session::SessionCapsule& capsule,
                          session::SessionCapsule::ReadSteps steps, bool span_tags,
                          Progress progress);

// "virelantix_engine.PyArrowBatches": the iterator behind the
// RecordBatchReader form.
extern ClassDef py_arrow_batches_class;

}  // namespace virelantix::binding
