#include "read_stream.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "arrow.h"
#include "arrow_py.h"
#include "arrow_rows.h"
#include "errors.h"
#include "released.h"

namespace virelantix::binding {
namespace {

using arrow::OwnedArray;
using arrow::OwnedSchema;
using ReadResult = session::SessionCapsule::ReadResult;

// A built batch with its schema (which pyarrow's import asks for beside it).
struct Batch {
  OwnedSchema schema;
  OwnedArray array;
};

// The state of one stream. Touched only with the interpreter lock held,
// apart from what a pull does with it released while `pulling` is set, and
// from `columns`, `span_tags` and `capsule`, which never change (the C
// stream's get_schema reads them without the lock).
struct ReadStream {
  PyRef capsule_object;  // keeps `capsule` and `flag` alive
  BorrowFlag* flag = nullptr;
  const session::SessionCapsule* capsule = nullptr;
  std::optional<session::SessionCapsule::ReadSteps> steps;
  std::vector<capsule::Column> columns;
  bool span_tags = false;
  Progress progress;
  // The format of each column of the stream's schema, which every batch
  // keeps.
  std::vector<std::string> formats;
  // Batches of a capsule read in pieces, given before the next capsule.
  std::deque<Batch> pending;
  uint64_t rows_built = 0;  // rows of the batches built so far
  bool pulling = false;
  bool ended = false;
  std::string last_error;  // the C stream's, for get_last_error
};

// The stream's schema: that of a read of no records.
std::optional<std::string> stream_schema(const ReadStream& s, OwnedSchema& schema) {
  ReadResult none;
  none.columns = s.columns;
  OwnedArray empty;
  return arrow::batch_from_read(none, s.span_tags, s.capsule->runner(), schema, empty);
}

std::vector<std::string> child_formats(const ArrowSchema& schema) {
  std::vector<std::string> formats;
  for (int64_t i = 0; i < schema.n_children; ++i) formats.emplace_back(schema.children[i]->format);
  return formats;
}

// The batches of one capsule's records, appended to `out`: one, or, when a
// column of it would not keep the stream's format (a string or binary
// column past 32-bit offsets comes out in its large form), the records cut
// in halves until each piece keeps it. A piece is copied out of the
// capsule's records, so this costs a second copy only for such a capsule.
// `row_base`: the stream's rows before these.
std::optional<std::string> build_batches(const ReadResult& result, const ReadStream& s,
                                         uint64_t row_base, std::deque<Batch>& out) {
  Batch batch;
  if (auto broken = arrow::batch_from_read(result, s.span_tags, s.capsule->runner(),
                                           batch.schema, batch.array, row_base)) {
    return broken;
  }
  if (child_formats(*batch.schema) == s.formats) {
    out.push_back(std::move(batch));
    return std::nullopt;
  }
  batch = Batch();
  const size_t rows = result.cells.rows();
  if (rows <= 1) {
    return std::string("a record whose cells hold 2 GiB or more cannot be given in this "
                       "stream's schema; read it with read_arrow");
  }
  const size_t half = rows / 2;
  for (const auto& [first, end] : {std::pair{size_t{0}, half}, std::pair{half, rows}}) {
    ReadResult piece;
    piece.columns = result.columns;
    piece.cells.append_rows(result.cells, first, end);
    if (auto broken = build_batches(piece, s, row_base + first, out)) return broken;
  }
  return std::nullopt;
}

enum class Pulled { Batch, End, Failed };

// The next batch into `out`, with the interpreter lock held; Failed with the
// exception set. Every failure but a pull refused while another is under
// way ends the stream.
Pulled pull(ReadStream& s, Batch& out) {
  if (!s.pending.empty()) {
    out = std::move(s.pending.front());
    s.pending.pop_front();
    return Pulled::Batch;
  }
  if (s.ended) return Pulled::End;
  auto borrow = Borrow::shared(*s.flag);
  if (!borrow) {
    s.ended = true;
    return Pulled::Failed;
  }
  if (s.pulling) {  // a progress callable of this stream pulling from it
    raise_runtime("Already borrowed");
    return Pulled::Failed;
  }
  struct Pulling {
    bool& flag;
    explicit Pulling(bool& f) : flag(f) { flag = true; }
    ~Pulling() { flag = false; }
  } pulling(s.pulling);
  std::optional<std::string> broken;
  bool end = false;
  auto read = without_lock(s.progress, [&]() -> session::SessionResult<void> {
    // The next capsule's decryption may end, and this one's access-log
    // entry be sent, while this one's batch is built; nothing is left
    // under way once the pull returns.
    struct Settle {
      session::SessionCapsule::ReadSteps& steps;
      ~Settle() { steps.settle(); }
    } settle{*s.steps};
    auto step = s.steps->next(/*settled=*/false);
    if (!step) return tl::unexpected(std::move(step.error()));
    if (!*step) {
      end = true;
      return {};
    }
    broken = build_batches(**step, s, s.rows_built, s.pending);
    s.rows_built += (*step)->cells.rows();
    s.steps->recycle(std::move(**step));
    // The capsule's access-log entry was sent while its batch was built;
    // the batch goes out only once the service accepted it.
    return s.steps->wait_logged();
  });
  if (PyErr_Occurred()) {
    s.ended = true;
    s.pending.clear();
    return Pulled::Failed;
  }
  if (!read) {
    s.ended = true;
    s.pending.clear();
    PyWrapperError::from_session(PyWrapperError::Kind::CapsuleReadFailure, read.error()).raise();
    return Pulled::Failed;
  }
  if (broken) {
    s.ended = true;
    s.pending.clear();
    raise_runtime(*broken);
    return Pulled::Failed;
  }
  if (end || s.pending.empty()) {
    s.ended = true;
    return Pulled::End;
  }
  out = std::move(s.pending.front());
  s.pending.pop_front();
  return Pulled::Batch;
}

// ---------------------------------------------------------------- pyarrow form

struct BatchesState {
  std::unique_ptr<ReadStream> stream;
  PyRef import_batch;  // pyarrow.RecordBatch._import_from_c
};

PyObject* batches_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* batches_next(PyObject* self) {
  return guard([&]() -> PyObject* {
    auto& state = value_of<BatchesState>(self);
    Batch batch;
    switch (pull(*state.stream, batch)) {
      case Pulled::End:
        return nullptr;  // StopIteration
      case Pulled::Failed:
        return nullptr;
      case Pulled::Batch:
        break;
    }
    // pyarrow moves both structs out; what it leaves set is released here.
    PyRef array = steal(PyLong_FromVoidPtr(batch.array.get()));
    PyRef schema = steal(PyLong_FromVoidPtr(batch.schema.get()));
    if (!array || !schema) return nullptr;
    PyObject* out = PyObject_CallFunctionObjArgs(state.import_batch.get(), array.get(),
                                                 schema.get(), nullptr);
    arrow::release_aside(batch.array);
    arrow::release_aside(batch.schema);
    return out;
  });
}

PyType_Slot batches_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<BatchesState>)},
    {Py_tp_iter, reinterpret_cast<void*>(&batches_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&batches_next)},
    {0, nullptr},
};

// ---------------------------------------------------------------- C stream form

ReadStream& stream_of(ArrowArrayStream* stream) {
  return *static_cast<ReadStream*>(stream->private_data);
}

int c_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  try {
    OwnedSchema schema;
    if (stream_schema(stream_of(stream), schema)) return EINVAL;
    schema.move_to(out);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (...) {
    return EIO;
  }
}

// "<class name>: <message>" of the exception set, which is cleared.
std::string take_exception_text() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef t = steal(type), v = steal(value), tb = steal(traceback);
  std::string text = "Error";
  if (t) {
    PyRef name = steal(PyObject_GetAttrString(t.get(), "__name__"));
    const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (s != nullptr) text = s;
  }
  if (v) {
    PyRef message = steal(PyObject_Str(v.get()));
    const char* s = message ? PyUnicode_AsUTF8AndSize(message.get(), nullptr) : nullptr;
    if (s != nullptr && *s != '\0') text += std::string(": ") + s;
  }
  PyErr_Clear();
  return text;
}

int c_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  ReadStream& s = stream_of(stream);
  const PyGILState_STATE gil = PyGILState_Ensure();
  int code = 0;
  try {
    Batch batch;
    switch (pull(s, batch)) {
      case Pulled::Batch:
        batch.array.move_to(out);
        break;
      case Pulled::End:
        out->release = nullptr;
        break;
      case Pulled::Failed:
        s.last_error = take_exception_text();
        code = EIO;
        break;
    }
  } catch (const std::exception& e) {
    s.last_error = std::string("internal error: ") + e.what();
    code = EIO;
  } catch (...) {
    s.last_error = "internal error: unknown exception";
    code = EIO;
  }
  PyGILState_Release(gil);
  return code;
}

const char* c_get_last_error(ArrowArrayStream* stream) {
  const std::string& error = stream_of(stream).last_error;
  return error.empty() ? nullptr : error.c_str();
}

void c_release(ArrowArrayStream* stream) {
  auto* s = static_cast<ReadStream*>(stream->private_data);
  stream->release = nullptr;
  // Once the interpreter is gone its references cannot be dropped: the
  // state is left to the process's end.
  if (!Py_IsInitialized()) return;
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  delete s;
  PyErr_Restore(type, value, traceback);
  PyGILState_Release(gil);
}

}  // namespace

ClassDef py_arrow_batches_class{
    "virelantix_engine.PyArrowBatches",
    "The record batches of a read_arrow_stream() read, one per data capsule as it\n"
    "is read; behind the pyarrow.RecordBatchReader that the read returns.",
    sizeof(Object<BatchesState>),
    batches_slots,
};

PyObject* new_read_stream(PyObject* capsule_object, BorrowFlag& flag,
                          const session::SessionCapsule& capsule,
                          session::SessionCapsule::ReadSteps steps, bool span_tags,
                          Progress progress) {
  auto s = std::make_unique<ReadStream>();
  s->capsule_object = hold(capsule_object);
  s->flag = &flag;
  s->capsule = &capsule;
  s->columns = steps.columns();
  s->steps.emplace(std::move(steps));
  s->span_tags = span_tags;
  s->progress = std::move(progress);
  OwnedSchema schema;
  if (auto broken = stream_schema(*s, schema)) return raise_runtime(*broken);
  s->formats = child_formats(*schema);

  PyRef pyarrow = steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
    PyErr_Clear();
    arrow::OwnedStream stream;
    ArrowArrayStream& c = *stream.get();
    c.get_schema = &c_get_schema;
    c.get_next = &c_get_next;
    c.get_last_error = &c_get_last_error;
    c.private_data = s.release();
    c.release = &c_release;
    return arrow::new_arrow_stream(std::move(stream));
  }
  PyRef record_batch = steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatch"));
  PyRef import_batch =
      record_batch ? steal(PyObject_GetAttrString(record_batch.get(), "_import_from_c")) : PyRef();
  PyRef schema_class = steal(PyObject_GetAttrString(pyarrow.get(), "Schema"));
  PyRef import_schema =
      schema_class ? steal(PyObject_GetAttrString(schema_class.get(), "_import_from_c")) : PyRef();
  PyRef reader_class = steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
  if (!import_batch || !import_schema || !reader_class) return nullptr;
  PyRef address = steal(PyLong_FromVoidPtr(schema.get()));
  if (!address) return nullptr;
  PyRef py_schema =
      steal(PyObject_CallFunctionObjArgs(import_schema.get(), address.get(), nullptr));
  arrow::release_aside(schema);
  if (!py_schema) return nullptr;
  PyRef batches = steal(
      new_object(py_arrow_batches_class, BatchesState{std::move(s), std::move(import_batch)}));
  if (!batches) return nullptr;
  return PyObject_CallMethod(reader_class.get(), "from_batches", "OO", py_schema.get(),
                             batches.get());
}

}  // namespace virelantix::binding
