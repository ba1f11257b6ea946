#include "session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apis/http_client.h"
#include "arrow.h"
#include "arrow_py.h"
#include "arrow_rows.h"
#include "base/debug_str.h"
#include "base/try.h"
#include "capsule/bundle.h"
#include "capsule/common.h"
#include "growing_bytes.h"
#include "progress.h"
#include "read_stream.h"
#include "released.h"
#include "session/interrupt.h"
#include "session/reader.h"
#include "session/session.h"
#include "types.h"

namespace virelantix::binding {
namespace {

using Kind = PyWrapperError::Kind;

// A failure of the bundle file itself (it cannot be read as a bundle, or
// cannot be written) names the file: " (file '<path>')" ends the session's
// message, which is then scrubbed of the session's secrets and cut like
// every message the session returns. Failures of the later steps (the
// service, the policies) are returned as they are.
session::SessionError naming_file(const session::Session& session, session::SessionError error,
                                  const std::string& path) {
  using SessionKind = session::SessionError::Kind;
  const std::string_view message = error.message();
  const bool file_step = (error.kind() == SessionKind::StreamReadFailure &&
                          message.starts_with("Failed to read bundle from disk ")) ||
                         (error.kind() == SessionKind::CapsuleError &&
                          message.starts_with("Failed to save bundle to file: "));
  if (!file_step) return error;
  error.message() += " (file '" + path + "')";
  session.secrets()->scrub(error);
  return error;
}

// A session and the bundles it opened share one borrow group (guard.h).
//
// The settings (domain id and service root URL) are what a pickle carries;
// never the API key or a token. A session made by unpickling holds only
// them until its first call, which reads the API key from the environment
// of the process it is in and authenticates there (ready_session).
struct SessionState {
  BorrowFlag flag;
  std::string domain_id;
  std::string service_url;
  // The service_url came with a pickle and has not been used yet.
  bool url_from_pickle = false;
  // The limit of each service call in place of the session's own: set
  // only by tests, through PySession(..., _call_limit_ms=n), and not
  // pickled.
  std::optional<std::chrono::milliseconds> call_limit;
  std::unique_ptr<session::Session> session;  // null until the first call after unpickling
};

// domain_id: "dm-" and 11 characters of the base58 alphabet. Checked before
// the environment is read or the service is called: no bundle can hold
// another id, so such a session could never write.
bool check_domain_id(const std::string& domain_id) {
  const auto fault = capsule::domain_id_fault(domain_id);
  if (!fault) return true;
  PyErr_SetString(PyExc_ValueError,
                  bounded_message("invalid domain_id " + base::debug_str(domain_id) +
                                  ": a domain id is \"dm-\" followed by 11 characters of the "
                                  "base58 alphabet (digits and letters without 0, O, I and l)")
                      .c_str());
  add_note("in argument 'domain_id'");
  return false;
}

// Whether `host` (as origin_of gives it: lower case, an IPv6 address in
// brackets) is this machine's loopback: "localhost", 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  int parts = 0;
  size_t start = 0;
  while (start <= host.size()) {
    const size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    if (parts == 0 && part != "127") return false;
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

// The service that a session made by unpickling talks to. A pickle is not
// trusted with where the API key goes: a pickled session travels to every
// worker of a cluster, and whoever can alter it would collect the key of
// every process that loads it. So VIRELANTIX_API_URL of this process wins
// wherever it is set (the URL PySession() would use here), and the pickled
// URL serves only where it is not, never over plain http to a host other
// than the loopback. A refusal says why; nothing has been sent.
tl::expected<std::string, std::string> service_url_after_pickle(const std::string& pickled) {
  if (std::getenv("VIRELANTIX_API_URL") != nullptr) {
    return session::Session::service_url_from_environment();
  }
  const std::string shown = base::debug_str(apis::without_userinfo(pickled));
  const auto origin = apis::origin_of(pickled);
  if (!origin) {
    return tl::unexpected("the pickled session's service URL " + shown +
                          " cannot be used: " + origin.error().message +
                          "; set VIRELANTIX_API_URL in this process");
  }
  if (origin->scheme == "http" && !is_loopback_host(origin->host)) {
    return tl::unexpected("refusing to send the API key over plain http to " + shown +
                          ", the pickled session's service URL (not https, not this machine); "
                          "set VIRELANTIX_API_URL in this process to choose the service");
  }
  return pickled;
}

// The state's session, built and authenticated first when the state holds
// only settings. Its failures are those of the constructor; the state is
// then left with its settings, so the next call tries again.
tl::expected<session::Session*, PyWrapperError> ready_session(SessionState& state) {
  if (!state.session) {
    std::string service_url = state.service_url;
    if (state.url_from_pickle) {
      auto chosen = service_url_after_pickle(state.service_url);
      if (!chosen) {
        return tl::make_unexpected(
            PyWrapperError(Kind::SessionHandlingFailure, std::move(chosen.error())));
      }
      service_url = std::move(*chosen);
    }
    auto made = without_lock([&]() -> session::SessionResult<std::unique_ptr<session::Session>> {
      VLX_ASSIGN_OR_RETURN(auto session,
                           session::Session::from_environment_key(state.domain_id, service_url));
      if (state.call_limit) session->configuration().call_limit = *state.call_limit;
      VLX_TRY(session->authenticate());
      return session;
    });
    if (PyErr_Occurred()) return nullptr;
    if (!made) {
      return tl::make_unexpected(
          PyWrapperError::from_session(Kind::SessionHandlingFailure, made.error()));
    }
    state.session = std::move(*made);
    state.service_url = std::move(service_url);  // what a pickle of it carries on
    state.url_from_pickle = false;
  }
  return state.session.get();
}

struct CapsuleState {
  BorrowFlag flag;
  std::unique_ptr<session::SessionCapsule> capsule;
};

// A tuple that takes over the given new references; nullptr (with the
// exception set) when any of them is nullptr.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  std::vector<PyRef> owned;
  for (PyObject* item : items) owned.push_back(steal(item));
  for (const auto& item : owned) {
    if (!item) return nullptr;
  }
  PyRef tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(owned.size())));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < owned.size(); ++i) {
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), owned[i].release());
  }
  return tuple.release();
}

enum class Use { Exclusive, Shared };

// Binds a method's arguments into `a` and takes its object (a State) for
// the call; nothing, with the exception set, when either fails.
template <class State>
std::optional<Borrow> bind_and_borrow(PyObject* self, const char* display_name,
                                      std::span<const Param> params, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> a,
                                      Use use) {
  if (!bind_arguments(display_name, params, args, nargs, kwnames, a)) return std::nullopt;
  BorrowFlag& flag = value_of<State>(self).flag;
  return use == Use::Exclusive ? Borrow::exclusive(flag) : Borrow::shared(flag);
}

session::SessionError encoding_failure(const session::Session& session,
                                       const capsule::CapsuleError& cause) {
  auto error = session::SessionError::capsule(session::SessionError::Cause::Bundle,
                                              "Failed to encode bundle: " + cause.to_string());
  session.secrets()->scrub(error);
  return error;
}

// The bundle exported straight into a bytes object of its final size, by
// the capsule layer's one road (CapsuleBundle::encoded_size, then move_to
// over the session's threads, which lets each sealed capsule go once it is
// copied, so the bundle is not held twice): the count with the interpreter lock
// released, the object made with it held, and the one pass into the
// object's buffer released again. The object is not yet seen by any other
// code while its buffer is filled, and only its bytes are written: no
// reference count, no call into the interpreter. Huge pages are not asked
// for: on a busy machine their faults wait for memory compaction, at times
// for a tenth of a second and more. nullptr inside means a Python exception
// is set.
session::SessionResult<PyRef> export_to_bytes(const session::Session& session,
                                              capsule::CapsuleBundle& bundle) {
  auto counted = without_lock([&] { return bundle.encoded_size(); });
  if (!counted) return tl::unexpected(encoding_failure(session, counted.error()));
  PyRef bytes = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*counted)));
  if (!bytes) return PyRef();
  auto* buffer = reinterpret_cast<uint8_t*>(PyBytes_AsString(bytes.get()));
  auto filled = without_lock(
      [&] { return bundle.move_to(std::span<uint8_t>(buffer, *counted), session.runner()); });
  if (!filled) return tl::unexpected(encoding_failure(session, filled.error()));
  return bytes;
}

// ---------------------------------------------------------------- PySession

PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> Outcome {
    // _call_limit_ms is for tests alone: it is in no signature or stub.
    static constexpr Param params[] = {{"domain_id"}, {"_call_limit_ms", false, true}};
    PyObject* a[2];
    if (!bind_arguments("PySession.__new__()", params, args, kwargs, a)) return nullptr;
    SessionState state;
    std::optional<int32_t> call_limit_ms;
    if (!extract_argument("domain_id", a[0], state.domain_id) ||
        !extract_argument("_call_limit_ms", a[1], call_limit_ms) ||
        !check_domain_id(state.domain_id)) {
      return nullptr;
    }
    if (call_limit_ms) state.call_limit = std::chrono::milliseconds(*call_limit_ms);
    state.flag.group = std::make_shared<BorrowGroup>();
    state.service_url = session::Session::service_url_from_environment();
    VLX_ASSIGN_OR_RETURN(session::Session* ready, ready_session(state));
    if (!ready) return nullptr;
    return init_object(type, std::move(state));
  });
}

// PySession._from_settings(domain_id, service_url): what unpickling calls.
// It reads no environment and makes no request; the first call chooses the
// service (service_url_after_pickle).
PyObject* session_from_settings(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static constexpr Param params[] = {{"domain_id"}, {"service_url"}};
    PyObject* a[2];
    if (!bind_arguments("PySession._from_settings()", params, args, nargs, kwnames, a)) {
      return nullptr;
    }
    SessionState state;
    if (!extract_argument("domain_id", a[0], state.domain_id) ||
        !extract_argument("service_url", a[1], state.service_url) ||
        !check_domain_id(state.domain_id)) {
      return nullptr;
    }
    state.url_from_pickle = true;
    state.flag.group = std::make_shared<BorrowGroup>();
    return init_object(reinterpret_cast<PyTypeObject*>(cls), std::move(state));
  });
}

// The settings are fixed at creation, so pickling needs no borrow.
PyObject* session_reduce(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    const auto& state = value_of<SessionState>(self);
    PyRef restore =
        steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_settings"));
    if (!restore) return nullptr;
    return Py_BuildValue("(O(NN))", restore.get(), to_py(state.domain_id),
                         to_py(state.service_url));
  });
}

// ---------------------------------------------------------------- writes

// The parameters of a write: the three of its table, then the options
// that both writes take after them.
constexpr std::array<Param, 10> write_params(Param first, Param second, Param third) {
  return {first,
          second,
          third,
          Param{"path", false},
          Param{"capsule_tags_vec", false},
          Param{"extra", false},
          Param{"subdomain_from", false},
          Param{"create_subdomains", false},
          Param{"progress", false, true},
          Param{"compression", false, true}};
}

// A write as its arguments give it, but for the rows: what the session
// seals them under, and where the bundle goes (a file, else bytes).
struct WritePlan {
  session::Columns columns;
  session::ServiceTags capsule_tags;
  session::EncapsulateConfig config;
  std::optional<FsPath> path;
  Progress progress;
};

// The options both writes take after their table, in this order: path,
// capsule_tags_vec, extra, subdomain_from, create_subdomains, progress and
// compression (an absent one keeps its default).
bool extract_write_options(PyObject* const* a, WritePlan& plan) {
  std::vector<PyTag> capsule_tags_vec;
  std::optional<std::string> compression;
  if (!extract_argument("path", a[0], plan.path) ||
      (a[1] && !extract_argument("capsule_tags_vec", a[1], capsule_tags_vec)) ||
      (a[2] && !extract_argument("extra", a[2], plan.config.extra)) ||
      !extract_argument("subdomain_from", a[3], plan.config.subdomain_from) ||
      !extract_argument("create_subdomains", a[4], plan.config.create_subdomains) ||
      !extract_argument("progress", a[5], plan.progress) ||
      !extract_argument("compression", a[6], compression)) {
    return false;
  }
  if (compression && *compression != "zstd") {
    PyErr_SetString(PyExc_ValueError,
                    bounded_message("argument 'compression': None or 'zstd', not " +
                                    base::debug_str(*compression))
                        .c_str());
    return false;
  }
  plan.config.compression = compression ? capsule::Compression::Zstd : capsule::Compression::None;
  plan.capsule_tags = types::to_capsule_tags(capsule_tags_vec);
  plan.config.subdomain = std::nullopt;
  plan.config.defer_seal = false;
  return true;
}

using FileWritten = session::SessionResult<std::pair<uint64_t, session::EncapsulateMetadata>>;
using BytesWritten = session::SessionResult<std::pair<PyRef, std::vector<std::string>>>;

tl::unexpected<PyWrapperError> encapsulation_failure(const session::SessionError& error) {
  return tl::make_unexpected(PyWrapperError::from_session(Kind::EncapsulationFailure, error));
}

// The end of both writes, once their arguments are checked (nothing so far
// has contacted the service): the session, made ready here when this is
// its first call after unpickling, seals the rows that `road` gives with
// the interpreter lock released, into the file at the plan's path or into
// a bundle then exported as bytes. Returns (None, ids) or (bytes, ids). A
// Python exception set meanwhile (a signal handler's, the progress
// callable's) wins over what the work returned, then the road's refusal
// of its input, then the session's error.
//
// A road offers to_file(session, plan, path) -> FileWritten and
// to_bytes(session, plan) -> BytesWritten, each releasing the lock itself
// (a null object in BytesWritten means a Python exception is set), and
// refused(): whether the input was refused on the way (raised then).
template <class Road>
Outcome seal_write(SessionState& state, WritePlan& plan, Road& road) {
  VLX_ASSIGN_OR_RETURN(session::Session* ready, ready_session(state));
  if (!ready) return nullptr;
  session::Session& session = *ready;
  if (plan.path) {
    const std::string& path = plan.path->text;
    FileWritten written = road.to_file(session, plan, path);
    if (PyErr_Occurred() || road.refused()) return nullptr;
    if (!written) {
      return encapsulation_failure(naming_file(session, std::move(written.error()), path));
    }
    Py_INCREF(Py_None);
    return tuple_of({Py_None, to_py(written->second.ids)});
  }
  auto made = road.to_bytes(session, plan);
  if (PyErr_Occurred() || road.refused()) return nullptr;
  if (!made) return encapsulation_failure(made.error());
  if (!made->first) return nullptr;
  return tuple_of({made->first.release(), to_py(std::move(made->second))});
}

// encapsulate's rows: the whole table in the session's cells, sealed by
// the session's one-table roads, which report their own progress.
struct CellsRoad {
  session::Cells cells;

  FileWritten to_file(session::Session& session, WritePlan& plan, const std::string& path) {
    return without_lock(plan.progress, [&] {
      return session.encapsulate_to_local_file(std::move(plan.columns), std::move(cells),
                                               std::move(plan.capsule_tags),
                                               std::move(plan.config), path);
    });
  }
  // The table sealed whole, then exported.
  BytesWritten to_bytes(session::Session& session, WritePlan& plan) {
    auto made = without_lock(plan.progress, [&] {
      return session.bundle(std::move(plan.columns), std::move(cells),
                            std::move(plan.capsule_tags), plan.config);
    });
    if (!made) return tl::unexpected(std::move(made.error()));
    if (PyErr_Occurred()) return std::pair{PyRef(), std::vector<std::string>()};
    VLX_ASSIGN_OR_RETURN(PyRef bytes, export_to_bytes(session, *made));
    return std::pair{std::move(bytes), std::move(*made).capsule_ids()};
  }
  bool refused() const { return false; }
};

// The refusal of a table whose rows differ in width, or whose first row
// is not as wide as the column definitions are many; none when it fits.
// An empty table has no first row to measure; it is written as a bundle
// without rows.
std::optional<Outcome> width_refusal(const session::Cells& cells, size_t column_count) {
  if (auto widths = types::check_row_widths(cells); !widths) {
    return raise_runtime(widths.error().to_string());
  }
  if (cells.rows() != 0 && cells.row_width(0) != column_count) {
    return tl::make_unexpected(PyWrapperError(
        Kind::RowCountMismatch, "found " + std::to_string(cells.row_width(0)) +
                                    " data columns and " + std::to_string(column_count) +
                                    " column definitions"));
  }
  return std::nullopt;
}

PyObject* session_encapsulate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guard([&]() -> Outcome {
    static constexpr auto params =
        write_params({"col_defns"}, {"data_elems"}, {"write_context_name"});
    PyObject* a[params.size()];
    auto borrow = bind_and_borrow<SessionState>(self, "PySession.encapsulate()", params, args,
                                                nargs, kwnames, a, Use::Exclusive);
    if (!borrow) return nullptr;
    auto& state = value_of<SessionState>(self);
    std::vector<PyColumnDefinition> col_defns;
    DataElems data_elems;
    // A session made by unpickling has no threads yet: its table is copied
    // on this one.
    if (state.session) data_elems.runner = state.session->runner();
    WritePlan plan;
    if (!extract_argument("col_defns", a[0], col_defns) ||
        !extract_argument("data_elems", a[1], data_elems) ||
        !extract_argument("write_context_name", a[2], plan.config.write_context_name) ||
        !extract_write_options(a + 3, plan)) {
      return nullptr;
    }
    if (auto refusal = width_refusal(data_elems.cells, col_defns.size())) return *refusal;
    plan.columns = types::to_column_definition(std::move(col_defns));
    CellsRoad road{std::move(data_elems.cells)};
    return seal_write(state, plan, road);
  });
}

// ---------------------------------------------------------------- Arrow tables

// Raises an Arrow input's refusal: TypeError "argument 'table': ..." for a
// table that does not fit, ValueError (noted with the argument) for a null
// or a broken array, the engine's Error for a producer's failure.
PyObject* raise_fault(const arrow::Fault& fault) {
  switch (fault.error_class) {
    case arrow::Fault::Class::Type:
      PyErr_SetString(PyExc_TypeError,
                      bounded_message("argument 'table': " + fault.message).c_str());
      return nullptr;
    case arrow::Fault::Class::Value:
      PyErr_SetString(PyExc_ValueError, bounded_message(fault.message).c_str());
      add_note("in argument 'table'");
      return nullptr;
    case arrow::Fault::Class::Producer:
      return raise_runtime(fault.message);
  }
  return nullptr;
}

arrow::Fault producer_fault(ArrowArrayStream* stream, int code, const char* step) {
  const char* last = stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
  std::string why = last != nullptr ? std::string(last) : std::string(std::strerror(code));
  return arrow::Fault{arrow::Fault::Class::Producer,
                      std::string("the Arrow stream failed ") + step + ": " + why};
}

// What one capsule of an Arrow write gathers before it is sealed: rows are
// taken until their cells, counted as the session's rows hold them (bytes,
// plus kCellOverhead per cell and kRowOverhead per row), reach this. It
// bounds the write's memory beside the table: one such batch of rows, its
// encoding and its ciphertext at a time.
constexpr uint64_t kArrowCapsuleBytes = uint64_t{32} << 20;
constexpr uint64_t kCellOverhead = 24;  // its place in the buffer, its span range
constexpr uint64_t kRowOverhead = 8;    // its end

// Feeds an Arrow table to the session batch by batch, without the
// interpreter lock: each call pulls from the producer only what the next
// capsule needs. A capsule's rows stay in the producer's arrays (ArrowRows)
// until it is sealed; an array is released, on this thread, by the first
// call after the capsules that read it are sealed, so a stream holds the
// arrays of the capsules under way, not the table. A refusal of the input
// stops the write; it is kept in `fault`, which wins over the session's
// error.
class ArrowFeed {
 public:
  ArrowFeed(arrow::Input& input, const std::vector<arrow::ColumnSchema>& columns)
      : input_(input), columns_(columns) {}
  ArrowFeed(const ArrowFeed&) = delete;
  ArrowFeed& operator=(const ArrowFeed&) = delete;
  // With the lock held, as the input.
  ~ArrowFeed() {
    // Nothing else reads an array once the write has returned.
    for (auto& held : held_) arrow::release_aside(held->array);
  }

  session::SessionResult<std::optional<session::Session::RowBatch>> next() {
    release_sealed();
    auto rows = std::make_shared<arrow::ArrowRows>();
    uint64_t held = 0;
    const uint64_t per_row = kRowOverhead + kCellOverhead * columns_.size();
    while (held < kArrowCapsuleBytes) {
      if (!batch_ || position_ == batch_->rows) {
        if (ended_ || fault || !pull()) break;
        continue;
      }
      uint64_t bytes = 0;
      const int64_t end =
          arrow::take_rows(*batch_, position_, per_row, kArrowCapsuleBytes, held, bytes);
      rows->add(current_, position_, end, bytes, runner_);
      row_base_ += end - position_;
      position_ = end;
    }
    if (fault) return tl::unexpected(session::SessionError::error("refused Arrow input"));
    if (rows->rows() == 0 && ended_) return std::nullopt;
    return session::Session::RowBatch{{}, std::move(rows)};
  }

  // Rows of the table taken so far.
  uint64_t rows_taken() const { return static_cast<uint64_t>(row_base_); }

  // The threads that check and size the rows: the session's.
  void spread_over(capsule::Runner runner) { runner_ = std::move(runner); }

  std::optional<arrow::Fault> fault;

 private:
  // Releases the arrays that no capsule reads any more (the current one is
  // kept while rows of it remain).
  void release_sealed() {
    std::erase_if(held_, [&](std::shared_ptr<arrow::HeldBatch>& held) {
      return held != current_ && held.use_count() == 1;
    });
  }

  // The next array, checked; false at the end or on a refusal.
  bool pull() {
    batch_ = nullptr;
    current_.reset();
    release_sealed();
    position_ = 0;
    if (input_.is_stream()) {
      ArrowArrayStream* stream = input_.stream.get();
      arrow::OwnedArray next;
      if (const int code = stream->get_next(stream, next.get()); code != 0) {
        fault = producer_fault(stream, code, "reading a batch");
        return false;
      }
      if (next.released()) {
        ended_ = true;
        return false;
      }
      current_ = std::make_shared<arrow::HeldBatch>();
      current_->array = std::move(next);
    } else {
      if (input_.array.released()) {
        ended_ = true;
        return false;
      }
      current_ = std::make_shared<arrow::HeldBatch>();
      current_->array = std::move(input_.array);
    }
    held_.push_back(current_);
    auto checked =
        arrow::check_batch(*current_->array, columns_, row_base_, input_.known, runner_);
    if (!checked) {
      fault = std::move(checked.error());
      return false;
    }
    current_->cells = std::move(*checked);
    batch_ = &current_->cells;
    return true;
  }

  arrow::Input& input_;
  const std::vector<arrow::ColumnSchema>& columns_;
  // Every array pulled and not yet released; the current one, and its cells.
  std::vector<std::shared_ptr<arrow::HeldBatch>> held_;
  std::shared_ptr<arrow::HeldBatch> current_;
  const arrow::BatchCells* batch_ = nullptr;
  int64_t position_ = 0;
  int64_t row_base_ = 0;  // rows of the table before position_
  bool ended_ = false;
  capsule::Runner runner_;
};

// column_tags: a mapping of column name to a sequence of PyTag.
bool extract_column_tags(PyObject* obj, std::map<std::string, std::vector<PyTag>>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  Dict dict;
  if (!extract_argument("column_tags", obj, dict)) return false;
  PyObject* key;
  PyObject* value;
  Py_ssize_t position = 0;
  while (PyDict_Next(dict.object, &position, &key, &value)) {
    PyRef held_key = hold(key);
    PyRef held_value = hold(value);
    std::string name;
    std::vector<PyTag> tags;
    if (!from_py(held_key.get(), name) || !from_py(held_value.get(), tags)) {
      prefix_argument_error("column_tags");
      return false;
    }
    out[std::move(name)] = std::move(tags);
  }
  return true;
}

session::SessionError save_failure(const capsule::CapsuleError& error) {
  return session::SessionError::capsule(session::SessionError::Cause::Bundle,
                                        "Failed to save bundle to file: " + error.to_string());
}

// The table's columns, from the producer's schema without the interpreter
// lock (a producer that needs it takes it); nothing, with the exception
// set, when it fails or the schema is refused.
std::optional<std::vector<arrow::ColumnSchema>> read_table_columns(arrow::Input& input) {
  std::optional<arrow::Fault> fault;
  std::vector<arrow::ColumnSchema> columns;
  without_lock([&] {
    if (input.is_stream()) {
      ArrowArrayStream* stream = input.stream.get();
      if (const int code = stream->get_schema(stream, input.schema.get()); code != 0) {
        fault = producer_fault(stream, code, "giving its schema");
        return;
      }
    }
    auto read = arrow::table_columns(*input.schema);
    if (read) {
      columns = std::move(*read);
    } else {
      fault = std::move(read.error());
    }
  });
  if (PyErr_Occurred()) return std::nullopt;
  if (fault) {
    raise_fault(*fault);
    return std::nullopt;
  }
  return columns;
}

// The columns a table is sealed under: each with the tags that
// column_tags gives its name, then the tag of its Arrow type. A name may be
// given to several columns (Arrow allows it); its tags go to each of them.
// A name of column_tags that no column has is refused (ValueError);
// nothing then, with the exception set.
std::optional<session::Columns> columns_to_seal(
    const std::vector<arrow::ColumnSchema>& schema_columns,
    const std::map<std::string, std::vector<PyTag>>& tags_by_column) {
  std::vector<PyColumnDefinition> definitions;
  std::set<std::string> named;
  for (const auto& column : schema_columns) {
    auto& definition = definitions.emplace_back();
    definition.name = column.name;
    if (auto found = tags_by_column.find(column.name); found != tags_by_column.end()) {
      definition.tags = found->second;
      named.insert(column.name);
    }
  }
  for (const auto& [name, tags] : tags_by_column) {
    if (named.count(name) != 0) continue;
    PyErr_SetString(
        PyExc_ValueError,
        bounded_message("the table has no column named " + base::debug_str(name)).c_str());
    add_note("in argument 'column_tags'");
    return std::nullopt;
  }
  auto columns = types::to_column_definition(std::move(definitions));
  for (size_t i = 0; i < columns.size(); ++i) {
    columns[i].tags.push_back(arrow::arrow_type_tag(schema_columns[i]));
  }
  return columns;
}

// encapsulate_arrow's rows: fed from the table batch by batch (ArrowFeed)
// to encapsulate_batches, whose capsules go to the file or the bundle as
// they are sealed. It reports its own progress: the session asks for the
// next batch once the capsules of the one before are sealed and handed
// over, so the rows taken so far are done; the total is not known until
// the table ends (a stream says no length).
class ArrowRoad {
 public:
  ArrowRoad(arrow::Input& input, const std::vector<arrow::ColumnSchema>& columns)
      : feed_(input, columns) {}

  FileWritten to_file(session::Session& session, WritePlan& plan, const std::string& path) {
    return without_lock_reporting(plan.progress, [&](const Report& report) -> FileWritten {
      auto writer = capsule::BundleFileWriter::create(
          path, capsule::CapsuleBundle::create(session.domain_id()).header);
      if (!writer) return tl::unexpected(save_failure(writer.error()));
      VLX_ASSIGN_OR_RETURN(
          auto metadata,
          seal(session, plan, report,
               [&](capsule::SealedCapsule sealed) -> session::SessionResult<void> {
                 if (auto r = writer->append(std::move(sealed)); !r) {
                   return tl::unexpected(save_failure(r.error()));
                 }
                 return {};
               }));
      // The last chance to stop before the file replaces its target.
      VLX_TRY(session::check_interrupt(/*at_once=*/true));
      auto size = writer->commit();
      if (!size) return tl::unexpected(save_failure(size.error()));
      return std::pair{*size, std::move(metadata)};
    });
  }

  // Each capsule's record goes into the bytes object as it is sealed
  // (GrowingBytes), a data capsule's ciphertext sealed where it stays;
  // memory running out on the way raises MemoryError.
  BytesWritten to_bytes(session::Session& session, WritePlan& plan) {
    GrowingBytes out;
    auto writer = capsule::BundleMemoryWriter::create(
        capsule::CapsuleBundle::create(session.domain_id()).header,
        [&out](uint64_t n) { return out.grow(n); });
    if (!writer) return tl::unexpected(encoding_failure(session, writer.error()));
    auto written = without_lock_reporting(plan.progress, [&](const Report& report) {
      return seal(
          session, plan, report,
          [&](capsule::SealedCapsule capsule) -> session::SessionResult<void> {
            if (auto r = writer->append(std::move(capsule), session.runner()); !r) {
              return tl::unexpected(encoding_failure(session, r.error()));
            }
            return {};
          },
          [&](const capsule::CapsuleHeader& header, uint64_t len) {
            auto placed = writer->place(header, len);
            return placed ? *placed : std::span<uint8_t>();
          });
    });
    if (out.out_of_memory()) return std::pair{out.finish(0), std::vector<std::string>()};
    if (!written) return tl::unexpected(std::move(written.error()));
    if (PyErr_Occurred()) return std::pair{PyRef(), std::vector<std::string>()};
    auto size = writer->finish();
    if (!size) {
      if (out.out_of_memory()) return std::pair{out.finish(0), std::vector<std::string>()};
      return tl::unexpected(encoding_failure(session, size.error()));
    }
    return std::pair{out.finish(*size), std::move(written->ids)};
  }

  bool refused() {
    if (!feed_.fault) return false;
    raise_fault(*feed_.fault);
    return true;
  }

 private:
  using Report = std::function<bool(uint64_t, std::optional<uint64_t>)>;

  // Every batch sealed and given to `sink`, then the last report, (total,
  // total).
  session::SessionResult<session::EncapsulateMetadata> seal(
      session::Session& session, WritePlan& plan, const Report& report,
      const session::Session::CapsuleSink& sink, const session::Session::SealTarget& target = {}) {
    feed_.spread_over(session.runner());
    auto next_rows = [&]() -> session::SessionResult<std::optional<session::Session::RowBatch>> {
      if (!report(feed_.rows_taken(), std::nullopt)) return interrupted();
      return feed_.next();
    };
    VLX_ASSIGN_OR_RETURN(auto metadata, session.encapsulate_sources(
                                            std::move(plan.columns), std::move(plan.capsule_tags),
                                            plan.config, next_rows, sink, target));
    if (!report(feed_.rows_taken(), feed_.rows_taken())) return interrupted();
    return metadata;
  }

  static tl::unexpected<session::SessionError> interrupted() {
    return tl::unexpected(session::SessionError::error("interrupted"));
  }

  ArrowFeed feed_;
};

PyObject* session_encapsulate_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guard([&]() -> Outcome {
    static constexpr auto params =
        write_params({"table"}, {"write_context_name"}, {"column_tags", false});
    PyObject* a[params.size()];
    auto borrow = bind_and_borrow<SessionState>(self, "PySession.encapsulate_arrow()", params,
                                                args, nargs, kwnames, a, Use::Exclusive);
    if (!borrow) return nullptr;
    WritePlan plan;
    std::map<std::string, std::vector<PyTag>> tags_by_column;
    arrow::Input input;
    if (!extract_argument("write_context_name", a[1], plan.config.write_context_name) ||
        !extract_column_tags(a[2], tags_by_column) || !extract_write_options(a + 3, plan) ||
        !arrow::import_input(a[0], "table", input)) {
      return nullptr;
    }
    auto schema_columns = read_table_columns(input);
    if (!schema_columns) return nullptr;
    auto columns = columns_to_seal(*schema_columns, tags_by_column);
    if (!columns) return nullptr;
    plan.columns = std::move(*columns);
    ArrowRoad road(input, *schema_columns);
    return seal_write(value_of<SessionState>(self), plan, road);
  });
}

PyObject* wrap_capsule(session::SessionCapsule capsule, std::shared_ptr<BorrowGroup> group) {
  CapsuleState state;
  state.flag.group = std::move(group);
  state.capsule = std::make_unique<session::SessionCapsule>(std::move(capsule));
  return new_object(py_session_capsule_class, std::move(state));
}

// A keeper of `object` for the core's views of its buffer: it holds a
// reference, dropped with the interpreter lock (taken if this thread does
// not hold it) when the last view goes. Once the interpreter is gone the
// reference is left to the process's end.
std::shared_ptr<const void> keep_alive(PyObject* object) {
  Py_INCREF(object);
  return std::shared_ptr<const void>(object, [](const void* held) {
    if (!Py_IsInitialized()) return;
    const PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(held)));
    PyGILState_Release(gil);
  });
}

PyObject* session_open_capsule(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guard([&]() -> Outcome {
    // path and data default to None: one of them is given. read_context_name
    // is required all the same; the text signature gives it a default only
    // because Python cannot state a required parameter after optional ones.
    static constexpr Param params[] = {{"path", false}, {"data", false}, {"read_context_name"}};
    PyObject* a[3];
    auto borrow = bind_and_borrow<SessionState>(self, "PySession.open_capsule()", params, args,
                                                nargs, kwnames, a, Use::Exclusive);
    if (!borrow) return nullptr;
    auto& state = value_of<SessionState>(self);

    std::optional<FsPath> path;
    std::optional<capsule::Bytes> data;
    std::string read_context_name;
    // A bytes object cannot change: the opened bundle views its buffer (and
    // keeps it alive) instead of copying it. Other forms are copied.
    PyObject* viewed = a[1] != nullptr && PyBytes_CheckExact(a[1]) ? a[1] : nullptr;
    if (!extract_argument("path", a[0], path) ||
        (viewed == nullptr && !extract_argument("data", a[1], data)) ||
        !extract_argument("read_context_name", a[2], read_context_name)) {
      return nullptr;
    }
    std::span<const uint8_t> view;
    std::shared_ptr<const void> keeper;
    if (viewed != nullptr && !path) {
      char* bytes = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(viewed, &bytes, &size) < 0) return nullptr;
      view = std::span(reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(size));
      keeper = keep_alive(viewed);
    }

    // A path wins; the bytes are then not looked at.
    if (!path && !data && !keeper) {
      PyErr_SetString(PyExc_TypeError, "either 'path' or 'data' must be provided");
      return nullptr;
    }
    VLX_ASSIGN_OR_RETURN(session::Session* ready, ready_session(state));
    if (!ready) return nullptr;
    session::Session& session = *ready;
    auto opened = without_lock([&] {
      if (path) return session.from_file(path->text, read_context_name);
      if (keeper) return session.from_raw(view, std::move(keeper), read_context_name);
      return session.from_raw(std::move(*data), read_context_name);
    });
    if (PyErr_Occurred()) return nullptr;
    if (!opened) {
      return tl::make_unexpected(PyWrapperError::from_session(
          Kind::CapsuleOpenFailure,
          path ? naming_file(session, std::move(opened.error()), path->text) : opened.error()));
    }
    return tuple_of(
        {wrap_capsule(std::move(opened->first), state.flag.group), to_py(opened->second)});
  });
}

PyMethodDef session_methods[] = {
    {"encapsulate",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&session_encapsulate)),
     METH_FASTCALL | METH_KEYWORDS,
     "encapsulate($self, col_defns, data_elems, write_context_name, path=None, "
     "capsule_tags_vec=(), extra='', subdomain_from=None, create_subdomains=None, *, "
     "progress=None, compression=None)\n--\n\n"
     "Seals the provided data and metadata into a capsule using the current session.\n\n"
     "Args:\n"
     "    col_defns (list[PyColumnDefinition]): the column definitions, in column order.\n"
     "        A tag_type that is an int, of their tags and of the cells' span tags, is\n"
     "        read in the column and span coding (0 unary, 1 string, 2 number,\n"
     "        3 boolean, 4 date).\n"
     "    data_elems (list[list[PyDataElement]]): the rows, one cell per column.\n"
     "    write_context_name (str): the write context in which the capsules are created.\n"
     "    path (str | os.PathLike | None): None to return the bundle as bytes, or the path\n"
     "        of the file to write it to (an existing file is replaced).\n"
     "    capsule_tags_vec (list[PyTag]): the capsule tags; a tag_type that is an int is\n"
     "        read in the service coding (0 string, 1 number, 2 boolean, 3 date, 4 unary).\n"
     "    extra (str): the text stored in the bundle's extras capsule.\n"
     "    subdomain_from (str | None): the column whose value names each row's peer domain.\n"
     "    create_subdomains (bool | None): whether missing peer domains may be created.\n"
     "    progress (Callable[[int, int], object] | None): keyword only; called as\n"
     "        progress(done, total) in rows while the write goes on: at most a few\n"
     "        times a second, and once at the end with (total, total). An exception\n"
     "        that it raises stops the write (no file is written) and is raised by\n"
     "        this call.\n"
     "    compression (str | None): keyword only; 'zstd' compresses every capsule's\n"
     "        body before it is sealed (a reader that does not know the marker\n"
     "        refuses such a bundle); None, the default, stores it uncompressed.\n\n"
     "Returns:\n"
     "    tuple[bytes | None, list[str]]: the bundle (None when written to a file) and the\n"
     "    ids of all capsules in the bundle, the extras capsule first.\n\n"
     "Raises:\n"
     "    Error: or one of its subclasses, when the write fails (ServiceError,\n"
     "        HookError, BundleError for a file that cannot be written, ...)."},
    {"open_capsule",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&session_open_capsule)),
     METH_FASTCALL | METH_KEYWORDS,
     "open_capsule($self, path=None, data=None, read_context_name=None)\n--\n\n"
     "Opens an existing capsule; either `path` or `data` must be given.\n\n"
     "Args:\n"
     "    path (str | os.PathLike | None): the path of a bundle file; wins over `data`.\n"
     "    data (bytes | Sequence[int] | None): the bundle's bytes. A bytes object is\n"
     "        read where it lies and held (not copied) while the opened bundle lives;\n"
     "        another form is copied.\n"
     "    read_context_name (str): required; the read context under which the\n"
     "        capsules are opened. open_capsule(None, bundle, 'r'),\n"
     "        open_capsule(data=bundle, read_context_name='r') and\n"
     "        open_capsule(path, read_context_name='r') are all calls of this method.\n\n"
     "Returns:\n"
     "    tuple[PySessionCapsule, list[str]]: the opened bundle and the ids of the\n"
     "    capsules that the service refused to open.\n\n"
     "Raises:\n"
     "    TypeError: neither `path` nor `data` is given, or read_context_name is missing.\n"
     "    Error: or one of its subclasses, when the bundle cannot be opened\n"
     "        (BundleError, IntegrityError, ServiceError, PolicyError, ...)."},
    {"encapsulate_arrow",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&session_encapsulate_arrow)),
     METH_FASTCALL | METH_KEYWORDS,
     "encapsulate_arrow($self, table, write_context_name, column_tags=None, path=None, "
     "capsule_tags_vec=(), extra='', subdomain_from=None, create_subdomains=None, *, "
     "progress=None, compression=None)\n--\n\n"
     "Seals an Arrow table into a bundle, as encapsulate seals lists of cells.\n\n"
     "The cells are read straight from the table's Arrow buffers, with the\n"
     "interpreter lock released, and a stream is read batch by batch into\n"
     "capsules of about 32 MiB each: with a path, a table larger than memory is\n"
     "written in bounded memory (the capsules go to a spool file beside the\n"
     "target, which is replaced only once all are sealed). A refused batch\n"
     "found later in a stream ends the write after the capsules before it were\n"
     "created at the service. A column may be string, large_string, string_view,\n"
     "binary, large_binary, binary_view, bool, an integer, a float, a decimal,\n"
     "date32, date64, time32, time64, timestamp, duration or null, and any cell\n"
     "may be null: a typed cell is sealed as its canonical text, a null as an\n"
     "empty cell with the span tag 'virelantix.io/null'. The column's type is\n"
     "kept in a column tag named 'virelantix.io/arrow-type', so read_arrow gives\n"
     "it back with that type and its nulls.\n\n"
     "Args:\n"
     "    table: any object offering the Arrow PyCapsule interface\n"
     "        (__arrow_c_stream__, or __arrow_c_array__ for one record batch): a\n"
     "        pyarrow Table, RecordBatch or RecordBatchReader, a polars or pandas\n"
     "        DataFrame, a DuckDB result.\n"
     "    write_context_name (str): the write context in which the capsules are created.\n"
     "    column_tags (Mapping[str, Sequence[PyTag]] | None): tags of named columns,\n"
     "        tag_type in the column coding.\n"
     "    path (str | os.PathLike | None): None to return the bundle as bytes, or the path\n"
     "        of the file to write it to (an existing file is replaced).\n"
     "    capsule_tags_vec (list[PyTag]): the capsule tags, tag_type in the service coding.\n"
     "    extra (str): the text stored in the bundle's extras capsule.\n"
     "    subdomain_from (str | None): the column whose value names each row's peer domain.\n"
     "    create_subdomains (bool | None): whether missing peer domains may be created.\n"
     "    progress (Callable[[int, int | None], object] | None): keyword only; called\n"
     "        as progress(done, total) in rows as the capsules are sealed: at most a few\n"
     "        times a second, and once at the end with (total, total); until then total\n"
     "        is None (a stream's length is known only at its end). An exception that\n"
     "        it raises stops the write (no file is written) and is raised by this\n"
     "        call.\n"
     "    compression (str | None): keyword only; as for encapsulate.\n\n"
     "Returns:\n"
     "    tuple[bytes | None, list[str]]: the bundle (None when written to a file) and the\n"
     "    ids of all capsules in the bundle, the extras capsule first.\n\n"
     "Raises:\n"
     "    TypeError: the table offers no Arrow interface, a column has a nested,\n"
     "        dictionary, extension, interval or fixed-size binary type (cast it\n"
     "        first) or a name that is not text.\n"
     "    ValueError: a string cell that is not UTF-8 or a time of day outside one\n"
     "        day (its column and row named), or an array that breaks Arrow's format."},
    {"__reduce__", &session_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Pickles the session as its settings: the domain id and the service URL, never\n"
     "the API key or a token. The unpickled session reads VIRELANTIX_API_KEY from\n"
     "the environment of the process it lands in and authenticates on its first call."},
    {"_from_settings",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&session_from_settings)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "_from_settings($cls, domain_id, service_url)\n--\n\n"
     "A session that authenticates on its first call (unpickling)."},
    {nullptr, nullptr, 0, nullptr},
};

// "<virelantix_engine.PySession domain_id='dm-...'>": the domain id is
// fixed at creation and no secret, so the repr needs no borrow and works
// while another thread is inside a call.
PyObject* domain_repr(const char* class_name, const std::string& domain_id) {
  PyRef id = steal(to_py(domain_id));
  if (!id) return nullptr;
  return PyUnicode_FromFormat("<virelantix_engine.%s domain_id=%R>", class_name, id.get());
}

PyObject* session_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    return domain_repr("PySession", value_of<SessionState>(self).domain_id);
  });
}

PyType_Slot session_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&session_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<SessionState>)},
    {Py_tp_methods, session_methods},
    {Py_tp_repr, reinterpret_cast<void*>(&session_repr)},
    {0, nullptr},
};

// ---------------------------------------------------------------- PySessionCapsule

// How a read's progress is shared between the read through the session
// layer and the build of the call's result.
enum class ReadProgress {
  // The read is the first half, the build of Python lists with the lock
  // held (Building) the second.
  FirstHalf,
  // The read is all of it; the build (without the lock) is not reported.
  Whole,
};

// What tells the reads apart before their last step.
struct ReadShape {
  const char* display_name;
  // read_parameters, span_tags where the call takes it, progress.
  std::span<const Param> params;
  // The cells' span tags read: fixed by the call, or (none) its argument.
  std::optional<bool> span_tags;
  ReadProgress progress;
  // Null cells are told apart from empty ones (arrow_typed.h).
  bool nulls = false;
};

// A read done: what its last step makes the call's result of.
struct ReadDone {
  const session::SessionCapsule& capsule;
  session::SessionCapsule::ReadResult& result;
  bool span_tags;
  Progress& progress;
  uint64_t total;  // rows, as the read reported them (FirstHalf)
};

// What a read's call gives it, converted, with its object taken for
// shared use.
struct ReadCall {
  explicit ReadCall(Borrow taken) : borrow(std::move(taken)) {}
  Borrow borrow;
  std::map<std::string, std::string> parameters;  // none when not given
  bool span_tags = false;
  Progress progress;
  std::string null_marker;  // none: null cells are not told apart
};

// Steps 1-3 of every read: bind, take the object for shared use, convert
// the read parameters and the options; nothing, with the exception set,
// when one fails. The cells' span tags are read only for a caller that
// gives them back.
std::optional<ReadCall> bind_read(PyObject* self, const ReadShape& shape, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  const std::span<PyObject*> bound(a, shape.params.size());
  auto borrow = bind_and_borrow<CapsuleState>(self, shape.display_name, shape.params, args, nargs,
                                              kwnames, bound, Use::Shared);
  if (!borrow) return std::nullopt;
  ReadCall call(std::move(*borrow));
  if (bound[0]) {
    Dict read_parameters;
    if (!extract_argument("read_parameters", bound[0], read_parameters)) return std::nullopt;
    if (!types::to_hashmap(read_parameters.object, call.parameters)) return std::nullopt;
  }
  call.span_tags = shape.span_tags.value_or(false);
  if (!shape.span_tags && bound[1] && !extract_argument("span_tags", bound[1], call.span_tags)) {
    return std::nullopt;
  }
  if (!extract_argument("progress", bound.back(), call.progress)) return std::nullopt;
  if (shape.nulls) call.null_marker = arrow::null_marker_name();
  return call;
}

// Steps 1-4 of the reads that take the whole table at once: bind_read, then
// read through the session layer; `finish(ReadDone&)` makes the call's
// result.
template <class Finish>
Outcome read(PyObject* self, const ReadShape& shape, PyObject* const* args, Py_ssize_t nargs,
             PyObject* kwnames, Finish&& finish) {
  auto call = bind_read(self, shape, args, nargs, kwnames);
  if (!call) return nullptr;
  auto& state = value_of<CapsuleState>(self);
  uint64_t total = 0;
  auto read_all = [&] {
    return state.capsule->read_all(std::move(call->parameters), call->span_tags,
                                   call->null_marker);
  };
  auto result = shape.progress == ReadProgress::FirstHalf
                    ? without_lock_first_half(call->progress, total, read_all)
                    : without_lock(call->progress, read_all);
  if (PyErr_Occurred()) return nullptr;
  if (!result) {
    return tl::make_unexpected(
        PyWrapperError::from_session(Kind::CapsuleReadFailure, result.error()));
  }
  ReadDone done{*state.capsule, *result, call->span_tags, call->progress, total};
  return finish(done);
}

// Column names and converted column tags, in column order.
std::pair<PyObject*, PyObject*> split_columns(const std::vector<capsule::Column>& columns) {
  std::vector<std::string> names;
  std::vector<std::vector<PyTag>> tags;
  for (const auto& c : columns) {
    names.push_back(c.name);
    tags.push_back(types::from_column_tags(c.tags));
  }
  return {to_py(names), to_py(tags)};
}

// The result of a lists read, built with the lock held: (names, tags,
// cells, extra), or with span tags (capsule tags, names, tags, cells, span
// tags, extra). The build is one pass over the rows, two with span tags.
PyObject* lists_of(const ReadDone& done, Building& building) {
  const auto& r = done.result;
  const size_t rows = r.cells.rows();
  PyRef spans;
  if (done.span_tags) {
    spans = steal(types::cells_span_tags(r.cells, [&](size_t row) { return building.step(row); }));
    if (!spans) return nullptr;
  }
  const size_t before = done.span_tags ? rows : 0;
  PyRef cells = steal(
      types::cells_as_bytes(r.cells, [&](size_t row) { return building.step(before + row); }));
  if (!cells) return nullptr;
  auto [names, tags] = split_columns(r.columns);
  if (!done.span_tags) {
    return tuple_of({names, tags, cells.release(), to_py(done.capsule.extra_data())});
  }
  PyObject* capsule_tags = to_py(types::from_capsule_tags(r.capsule_tags));
  return tuple_of({capsule_tags, names, tags, cells.release(), spans.release(),
                   to_py(done.capsule.extra_data())});
}

// read_all and read_all_with_tags: the read is the first half of the
// call's progress, the build of its lists the second.
Outcome read_lists(PyObject* self, const char* display_name, bool span_tags,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"read_parameters", false}, {"progress", false, true}};
  const ReadShape shape{display_name, params, span_tags, ReadProgress::FirstHalf};
  return read(self, shape, args, nargs, kwnames, [](ReadDone& done) -> Outcome {
    Building building(done.progress, done.total,
                      (done.span_tags ? 2 : 1) * done.result.cells.rows());
    PyRef out = steal(lists_of(done, building));
    if (!out || !building.finish()) return nullptr;
    return out.release();
  });
}

PyObject* capsule_read_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guard([&]() -> Outcome {
    return read_lists(self, "PySessionCapsule.read_all()", false, args, nargs, kwnames);
  });
}

PyObject* capsule_read_all_with_tags(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return guard([&]() -> Outcome {
    return read_lists(self, "PySessionCapsule.read_all_with_tags()", true, args, nargs, kwnames);
  });
}

// read_arrow: the read taken capsule by capsule (ReadSteps), each data
// capsule's records made one record batch of the table once they are read
// and then handed back, so that the call holds the table built so far and
// one capsule's records (two on several threads: a batch is built on a
// worker while the next capsule is read). Every capsule is read, as
// read_all reads them (its decisions, access-log entries and progress),
// before a build failure is raised; a failure of the read wins over it, as
// when the table was built after the whole read.
PyObject* capsule_read_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&]() -> Outcome {
    static constexpr Param params[] = {
        {"read_parameters", false}, {"span_tags", false}, {"progress", false, true}};
    const ReadShape shape{"PySessionCapsule.read_arrow()", params, std::nullopt,
                          ReadProgress::Whole, true};
    auto call = bind_read(self, shape, args, nargs, kwnames);
    if (!call) return nullptr;
    const session::SessionCapsule& capsule = *value_of<CapsuleState>(self).capsule;
    arrow::OwnedStream stream;
    std::vector<std::vector<PyTag>> column_tags;
    std::optional<std::string> broken;
    auto read = without_lock(call->progress, [&]() -> session::SessionResult<void> {
      auto steps = capsule.read_steps(std::move(call->parameters), call->span_tags,
                                      call->null_marker);
      // No batch is handed out before every capsule was read and logged:
      // a capsule's access-log entry may be sent while the next one is read.
      steps.log_behind(true);
      const capsule::Runner runner = capsule.runner();
      // A batch is built where its slot lies: the slots never move.
      std::vector<arrow::OwnedSchema> schemas;
      std::vector<arrow::OwnedArray> batches;
      schemas.reserve(capsule.capsules().size() + 1);
      batches.reserve(capsule.capsules().size() + 1);
      uint64_t rows = 0;
      // The batch under way: its records, its build (declared after them,
      // so that it ends before they go) and its outcome.
      std::optional<session::SessionCapsule::ReadResult> building;
      std::optional<std::string> built;
      std::unique_ptr<session::PoolTask> task;
      const auto end_build = [&] {
        if (!building) return;
        if (task) {
          task->wait();
          task.reset();
        }
        if (!broken) broken = std::move(built);
        steps.recycle(std::move(*building));
        building.reset();
      };
      for (;;) {
        // The next capsule's decryption may end beside the builds; the
        // steps wait for it before the next step and when they go.
        auto step = steps.next(/*settled=*/false);
        end_build();
        if (!step) return tl::unexpected(std::move(step.error()));
        if (!*step) break;
        if (broken) continue;
        building = std::move(**step);
        built.reset();
        const size_t k = batches.size();
        schemas.emplace_back();
        batches.emplace_back();
        const uint64_t first = rows;
        rows += building->cells.rows();
        const auto build = [&, k, first] {
          built = arrow::batch_from_read(*building, call->span_tags, runner, schemas[k], batches[k],
                                         first);
        };
        // The last batch, which the call waits for, is built here on the
        // read's threads; another from a worker, as wide, while the next
        // capsule is read. The read waits for that batch before its next
        // step, so the build must keep up with a capsule's read. Its pieces
        // and the read's chunks are tasks of the same pool, whose workers
        // take whichever comes next: a build held to fewer threads left
        // workers idle once the read's chunks ran out (on four threads, with
        // half of them, first reads of 1,000,000 rows took a quarter longer;
        // on two of eight, a sixth longer than on four).
        if (steps.done() || runner.width <= 1) {
          build();
          end_build();
          continue;
        }
        task = session::run_async(build, runner.width);
      }
      if (broken) return {};
      arrow::OwnedSchema schema;
      arrow::unify_batches(batches, schemas, schema);
      arrow::make_stream(std::move(schema), std::move(batches), stream);
      for (const auto& column : steps.columns()) {
        column_tags.push_back(types::from_column_tags(arrow::tags_without_type(column.tags)));
      }
      return {};
    });
    if (PyErr_Occurred()) return nullptr;
    if (!read) {
      return tl::make_unexpected(
          PyWrapperError::from_session(Kind::CapsuleReadFailure, read.error()));
    }
    if (broken) return raise_runtime(*broken);
    PyObject* table = arrow::to_table(arrow::new_arrow_stream(std::move(stream)));
    return tuple_of({table, to_py(column_tags), to_py(capsule.extra_data())});
  });
}

// read_arrow_stream: the read's arguments are those of read_arrow, checked
// and converted here; the read itself happens pull by pull (read_stream.h).
PyObject* capsule_read_arrow_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guard([&]() -> Outcome {
    static constexpr Param params[] = {
        {"read_parameters", false}, {"span_tags", false}, {"progress", false, true}};
    PyObject* a[3];
    auto borrow = bind_and_borrow<CapsuleState>(self, "PySessionCapsule.read_arrow_stream()",
                                                params, args, nargs, kwnames, a, Use::Shared);
    if (!borrow) return nullptr;
    auto& state = value_of<CapsuleState>(self);
    std::map<std::string, std::string> parameters;
    if (a[0]) {
      Dict read_parameters;
      if (!extract_argument("read_parameters", a[0], read_parameters)) return nullptr;
      if (!types::to_hashmap(read_parameters.object, parameters)) return nullptr;
    }
    bool span_tags = false;
    if (a[1] && !extract_argument("span_tags", a[1], span_tags)) return nullptr;
    Progress progress;
    if (!extract_argument("progress", a[2], progress)) return nullptr;

    auto steps =
        state.capsule->read_steps(std::move(parameters), span_tags, arrow::null_marker_name());
    steps.log_behind(true);
    std::vector<std::vector<PyTag>> column_tags;
    for (const auto& column : steps.columns()) {
      column_tags.push_back(types::from_column_tags(arrow::tags_without_type(column.tags)));
    }
    PyObject* stream = new_read_stream(self, state.flag, *state.capsule, std::move(steps),
                                       span_tags, std::move(progress));
    return tuple_of({stream, to_py(column_tags), to_py(state.capsule->extra_data())});
  });
}

PyObject* capsule_ids(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    auto& state = value_of<CapsuleState>(self);
    auto borrow = Borrow::shared(state.flag);
    if (!borrow) return nullptr;
    return to_py(state.capsule->capsule_ids());
  });
}

PyObject* capsule_domain_id(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    auto& state = value_of<CapsuleState>(self);
    auto borrow = Borrow::shared(state.flag);
    if (!borrow) return nullptr;
    // The opening session's own domain, even when the capsules were created
    // in peer domains.
    return to_py(state.capsule->domain_id());
  });
}

PyMethodDef capsule_methods[] = {
    {"read_all", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&capsule_read_all)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_all($self, read_parameters={}, *, progress=None)\n--\n\n"
     "Reads all data of the bundle, with redaction applied under the read context\n"
     "given to the open_capsule call that created this object.\n\n"
     "Args:\n"
     "    read_parameters (Mapping[str, str]): extra parameters used when reading.\n"
     "    progress (Callable[[int, int], object] | None): keyword only; called as\n"
     "        progress(done, total) in stored rows while the read goes on: at most a\n"
     "        few times a second, and once at the end with (total, total). An\n"
     "        exception that it raises stops the read and is raised by this call.\n\n"
     "Returns:\n"
     "    tuple[list[str], list[list[PyTag]], list[list[bytes]], str]: the column names,\n"
     "    the column tags, the rows of cells and the extra text.\n\n"
     "Raises:\n"
     "    Error: or one of its subclasses, when the read fails (PolicyError when a\n"
     "        policy refuses the capsule or cannot be evaluated, ServiceError, ...)."},
    {"read_all_with_tags",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&capsule_read_all_with_tags)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_all_with_tags($self, read_parameters={}, *, progress=None)\n--\n\n"
     "Reads all data of the bundle, with redaction applied under the read context\n"
     "given to the open_capsule call that created this object; the capsule tags and\n"
     "the span tags of the returned data come back too.\n\n"
     "Args:\n"
     "    read_parameters (Mapping[str, str]): extra parameters used when reading.\n"
     "    progress (Callable[[int, int], object] | None): keyword only; called as\n"
     "        progress(done, total) in stored rows while the read goes on: at most a\n"
     "        few times a second, and once at the end with (total, total). An\n"
     "        exception that it raises stops the read and is raised by this call.\n\n"
     "Returns:\n"
     "    tuple[list[PyTag], list[str], list[list[PyTag]], list[list[bytes]],\n"
     "          list[list[list[PySpanTag]]], str]: the capsule tags, the column names,\n"
     "    the column tags, the rows of cells, their span tags and the extra text.\n\n"
     "Raises:\n"
     "    Error: or one of its subclasses, when the read fails (PolicyError when a\n"
     "        policy refuses the capsule or cannot be evaluated, ServiceError, ...)."},
    {"read_arrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&capsule_read_arrow)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_arrow($self, read_parameters={}, span_tags=False, *, progress=None)\n--\n\n"
     "Reads all data of the bundle as an Arrow table, with redaction applied under\n"
     "the read context given to the open_capsule call that created this object.\n\n"
     "The read is the one read_all makes (the same policy decisions, the same\n"
     "access-log report); dropped records are absent, redacted stretches of\n"
     "string and binary cells read \"{redacted}\" and a redacted cell of another\n"
     "type is null. A column comes back with the type and the nulls it was\n"
     "written with by encapsulate_arrow, a column written by encapsulate as\n"
     "binary; string and binary columns of 2 GiB or more come back in their\n"
     "large form. The table is built capsule by capsule as they are read, each\n"
     "column in one chunk per data capsule, so that the read holds the table and\n"
     "about one capsule besides it (two or three when it reads on several\n"
     "threads).\n\n"
     "Args:\n"
     "    read_parameters (Mapping[str, str]): extra parameters used when reading.\n"
     "    span_tags (bool): also give, after each column, a column '<name>.span_tags'\n"
     "        holding per row the list of its cell's span tags, as\n"
     "        struct<name, tag_type, value, source, hook_version, start, end>.\n"
     "    progress (Callable[[int, int], object] | None): keyword only; called as\n"
     "        progress(done, total) in stored rows while the read goes on: at most a\n"
     "        few times a second, and once at the end with (total, total). An\n"
     "        exception that it raises stops the read and is raised by this call.\n\n"
     "Returns:\n"
     "    tuple[pyarrow.Table | PyArrowStream, list[list[PyTag]], str]: the table (a\n"
     "    pyarrow.Table when pyarrow imports, else an object offering\n"
     "    __arrow_c_stream__ once, which polars.DataFrame, pyarrow.table and any\n"
     "    other PyCapsule consumer take), the column tags (without the type tag) and\n"
     "    the extra text."},
    {"read_arrow_stream",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&capsule_read_arrow_stream)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_arrow_stream($self, read_parameters={}, span_tags=False, *, progress=None)\n--\n\n"
     "Reads the bundle as an Arrow stream of record batches, one per data capsule,\n"
     "each decided under the read context given to open_capsule when the consumer\n"
     "asks for it; so a reader holds one capsule's records at a time (and, reading\n"
     "small cells on several threads, the next capsule's decrypted bytes), not the\n"
     "whole table.\n\n"
     "The batches joined are the table read_arrow returns (the same schema, known\n"
     "before the first batch, the same policy decisions, dropped records and\n"
     "redactions); each capsule is reported to the access log when its batch is\n"
     "read, so a stream left half way logs only the capsules it read. A capsule\n"
     "whose string or binary column holds 2 GiB or more comes as several batches.\n\n"
     "Each batch is a call on this object: the interpreter lock is released while\n"
     "the capsule is read, Ctrl-C stops it, and calls from several threads take\n"
     "turns. A batch that fails raises what read_arrow would raise (PolicyError,\n"
     "...) and ends the stream: later batches are the end.\n\n"
     "Args:\n"
     "    read_parameters (Mapping[str, str]): extra parameters used when reading.\n"
     "    span_tags (bool): also give, after each column, a column '<name>.span_tags'\n"
     "        as read_arrow does.\n"
     "    progress (Callable[[int, int], object] | None): keyword only; called as\n"
     "        progress(done, total) in stored rows while batches are read: at most a\n"
     "        few times a second, and once with (total, total) when the last capsule\n"
     "        is read. An exception that it raises stops the read and is raised by\n"
     "        the batch's pull.\n\n"
     "Returns:\n"
     "    tuple[pyarrow.RecordBatchReader | PyArrowStream, list[list[PyTag]], str]:\n"
     "    the stream (a pyarrow.RecordBatchReader when pyarrow imports, else an\n"
     "    object offering __arrow_c_stream__ once, which polars, DuckDB and any other\n"
     "    PyCapsule consumer take; its failures then reach the consumer as the text\n"
     "    \"<class>: <message>\"), the column tags (without the type tag) and the\n"
     "    extra text, as read_arrow gives them.\n\n"
     "Raises:\n"
     "    Error: or one of its subclasses, from the pull of the batch whose read\n"
     "        fails."},
    {"capsule_ids", &capsule_ids, METH_NOARGS,
     "capsule_ids($self)\n--\n\n"
     "Returns the ids of the opened data capsules (list[str]), in bundle order;\n"
     "neither the extras capsule nor the capsules that the service refused to open\n"
     "are among them."},
    {"domain_id", &capsule_domain_id, METH_NOARGS,
     "domain_id($self)\n--\n\n"
     "Returns the domain id (str) of the session that opened the bundle, also when\n"
     "its capsules were created in peer domains."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* capsule_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    return domain_repr("PySessionCapsule", value_of<CapsuleState>(self).capsule->domain_id());
  });
}

PyType_Slot capsule_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<CapsuleState>)},
    {Py_tp_methods, capsule_methods},
    {Py_tp_repr, reinterpret_cast<void*>(&capsule_repr)},
    {0, nullptr},
};

}  // namespace

ClassDef py_session_class{
    "virelantix_engine.PySession",
    "PySession(domain_id)\n--\n\n"
    "The session with one domain of the data-protection service, with methods to\n"
    "encapsulate data into capsules and to open capsules.\n\n"
    "Creating one reads the API key from VIRELANTIX_API_KEY and the service's URL\n"
    "from VIRELANTIX_API_URL (default: the production service) and authenticates;\n"
    "domain_id is the domain's id, \"dm-\" and 11 characters.\n\n"
    "Calls release the interpreter lock while they wait for the service and do\n"
    "their bulk work; calls from several threads on one session (or one opened\n"
    "bundle) run one at a time, a second thread waiting its turn.\n\n"
    "A session pickles (and copies) as its settings, the domain id and the service\n"
    "URL, never the API key or a token. The unpickled session reads\n"
    "VIRELANTIX_API_KEY from the environment of the process it lands in and\n"
    "authenticates on its first call, failing then as the constructor would;\n"
    "unpickling itself makes no request. It talks to the service that\n"
    "VIRELANTIX_API_URL names in that process; the pickled URL serves only where\n"
    "the variable is unset, and is refused when it is plain http to another host\n"
    "than the loopback (no key is sent).",
    sizeof(Object<SessionState>),
    session_slots,
};

ClassDef py_session_capsule_class{
    "virelantix_engine.PySessionCapsule",
    "An opened bundle, through which its contents are read.\n\n"
    "PySession.open_capsule() makes it; it cannot be created directly. Every read\n"
    "evaluates the policies of the read context given to open_capsule() with that\n"
    "read's parameters, and is reported to the service's access log unless the\n"
    "read context turns that off. It stays usable after its session is gone.",
    sizeof(Object<CapsuleState>),
    capsule_slots,
};

}  // namespace virelantix::binding
