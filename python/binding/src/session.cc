#include "session.h"

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.h"
#include "capsule/bundle.h"
#include "capsule/cbor.h"
#include "released.h"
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
  std::unique_ptr<session::Session> session;  // null until the first call after unpickling
};

// The state's session, built and authenticated first when the state holds
// only settings. Its failures are those of the constructor; the state is
// then left with its settings, so the next call tries again.
tl::expected<session::Session*, PyWrapperError> ready_session(SessionState& state) {
  if (!state.session) {
    auto made = without_lock([&]() -> session::SessionResult<std::unique_ptr<session::Session>> {
      VLX_ASSIGN_OR_RETURN(
          auto session, session::Session::from_environment_key(state.domain_id, state.service_url));
      VLX_TRY(session->authenticate());
      return session;
    });
    if (PyErr_Occurred()) return nullptr;
    if (!made) {
      return tl::make_unexpected(
          PyWrapperError::from_session(Kind::SessionHandlingFailure, made.error()));
    }
    state.session = std::move(*made);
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

// The bundle exported straight into a bytes object of its final size, by
// the capsule layer's one road (CapsuleBundle::encoded_size, then write_to):
// the count with the interpreter lock released, the object made with it
// held, and the one pass into the object's buffer released again. The
// object is not yet seen by any other code while its buffer is filled, and
// only its bytes are written: no reference count, no call into the
// interpreter. nullptr inside means a Python exception is set.
session::SessionResult<PyRef> export_to_bytes(const session::Session& session,
                                              const capsule::CapsuleBundle& bundle) {
  auto fail = [&](const capsule::CapsuleError& cause) {
    auto error = session::SessionError::capsule("Failed to encode bundle: " + cause.to_string());
    session.secrets()->scrub(error);
    return tl::make_unexpected(std::move(error));
  };
  auto counted = without_lock([&] { return bundle.encoded_size(); });
  if (!counted) return fail(counted.error());
  PyRef bytes = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*counted)));
  if (!bytes) return PyRef();
  auto* buffer = reinterpret_cast<uint8_t*>(PyBytes_AsString(bytes.get()));
  auto filled = without_lock([&] {
    capsule::advise_huge_pages(buffer, *counted);
    return bundle.write_to(std::span<uint8_t>(buffer, *counted));
  });
  if (!filled) return fail(filled.error());
  return bytes;
}

// ---------------------------------------------------------------- PySession

PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> Outcome {
    static constexpr Param params[] = {{"domain_id"}};
    PyObject* a[1];
    if (!bind_arguments("PySession.__new__()", params, args, kwargs, a)) return nullptr;
    SessionState state;
    if (!extract_argument("domain_id", a[0], state.domain_id)) return nullptr;
    state.flag.group = std::make_shared<BorrowGroup>();
    state.service_url = session::Session::service_url_from_environment();
    auto ready = ready_session(state);
    if (!ready) return tl::make_unexpected(std::move(ready.error()));
    if (!*ready) return nullptr;
    return init_object(type, std::move(state));
  });
}

// PySession._from_settings(domain_id, service_url): what unpickling calls.
// It reads no environment and makes no request.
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
        !extract_argument("service_url", a[1], state.service_url)) {
      return nullptr;
    }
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

PyObject* session_encapsulate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guard([&]() -> Outcome {
    static constexpr Param params[] = {{"col_defns"},
                                       {"data_elems"},
                                       {"write_context_name"},
                                       {"path", false},
                                       {"capsule_tags_vec", false},
                                       {"extra", false},
                                       {"subdomain_from", false},
                                       {"create_subdomains", false}};
    PyObject* a[8];
    if (!bind_arguments("PySession.encapsulate()", params, args, nargs, kwnames, a)) {
      return nullptr;
    }
    auto& state = value_of<SessionState>(self);
    auto borrow = Borrow::exclusive(state.flag);
    if (!borrow) return nullptr;

    std::vector<PyColumnDefinition> col_defns;
    DataElems data_elems;
    session::EncapsulateConfig config;
    std::optional<FsPath> path;
    std::vector<PyTag> capsule_tags_vec;
    if (!extract_argument("col_defns", a[0], col_defns) ||
        !extract_argument("data_elems", a[1], data_elems) ||
        !extract_argument("write_context_name", a[2], config.write_context_name) ||
        !extract_argument("path", a[3], path) ||
        (a[4] && !extract_argument("capsule_tags_vec", a[4], capsule_tags_vec)) ||
        (a[5] && !extract_argument("extra", a[5], config.extra)) ||
        !extract_argument("subdomain_from", a[6], config.subdomain_from) ||
        !extract_argument("create_subdomains", a[7], config.create_subdomains)) {
      return nullptr;
    }

    const size_t column_count = col_defns.size();
    auto columns = types::to_column_definition(std::move(col_defns));
    auto capsule_tags = types::to_capsule_tags(capsule_tags_vec);
    session::Cells& cells = data_elems.cells;
    if (auto widths = types::check_row_widths(cells); !widths) {
      return raise_runtime(widths.error().to_string());
    }
    // An empty table has no first row to measure; it is written as a bundle
    // without rows.
    if (cells.rows() != 0 && cells.row_width(0) != column_count) {
      return tl::make_unexpected(PyWrapperError(
          Kind::RowCountMismatch, "found " + std::to_string(cells.row_width(0)) +
                                      " data columns and " + std::to_string(column_count) +
                                      " column definitions"));
    }
    // Nothing above has contacted the service.
    config.subdomain = std::nullopt;
    config.defer_seal = false;

    auto ready = ready_session(state);
    if (!ready) return tl::make_unexpected(std::move(ready.error()));
    if (!*ready) return nullptr;
    session::Session& session = **ready;
    if (path) {
      auto written = without_lock([&] {
        return session.encapsulate_to_local_file(std::move(columns), std::move(cells),
                                                 std::move(capsule_tags), std::move(config),
                                                 path->text);
      });
      if (PyErr_Occurred()) return nullptr;
      if (!written) {
        return tl::make_unexpected(PyWrapperError::from_session(
            Kind::EncapsulationFailure,
            naming_file(session, std::move(written.error()), path->text)));
      }
      Py_INCREF(Py_None);
      return tuple_of({Py_None, to_py(written->second.ids)});
    }
    auto made = without_lock([&] {
      return session.bundle(std::move(columns), std::move(cells), std::move(capsule_tags), config);
    });
    if (PyErr_Occurred()) return nullptr;
    if (!made) {
      return tl::make_unexpected(
          PyWrapperError::from_session(Kind::EncapsulationFailure, made.error()));
    }
    auto exported = export_to_bytes(session, *made);
    if (!exported) {
      return tl::make_unexpected(
          PyWrapperError::from_session(Kind::EncapsulationFailure, exported.error()));
    }
    if (!*exported) return nullptr;
    return tuple_of({exported->release(), to_py(std::move(*made).capsule_ids())});
  });
}

PyObject* wrap_capsule(session::SessionCapsule capsule, std::shared_ptr<BorrowGroup> group) {
  CapsuleState state;
  state.flag.group = std::move(group);
  state.capsule = std::make_unique<session::SessionCapsule>(std::move(capsule));
  return new_object(py_session_capsule_class, std::move(state));
}

PyObject* session_open_capsule(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guard([&]() -> Outcome {
    static constexpr Param params[] = {{"path"}, {"data"}, {"read_context_name"}};
    PyObject* a[3];
    if (!bind_arguments("PySession.open_capsule()", params, args, nargs, kwnames, a)) {
      return nullptr;
    }
    auto& state = value_of<SessionState>(self);
    auto borrow = Borrow::exclusive(state.flag);
    if (!borrow) return nullptr;

    std::optional<FsPath> path;
    std::optional<capsule::Bytes> data;
    std::string read_context_name;
    if (!extract_argument("path", a[0], path) || !extract_argument("data", a[1], data) ||
        !extract_argument("read_context_name", a[2], read_context_name)) {
      return nullptr;
    }

    // A path wins; the bytes are then not looked at.
    if (!path && !data) {
      return tl::make_unexpected(
          PyWrapperError(Kind::CapsuleOpenFailure, "either 'path' or 'data' must be provided"));
    }
    auto ready = ready_session(state);
    if (!ready) return tl::make_unexpected(std::move(ready.error()));
    if (!*ready) return nullptr;
    session::Session& session = **ready;
    auto opened = without_lock([&] {
      return path ? session.from_file(path->text, read_context_name)
                  : session.from_raw(std::move(*data), read_context_name);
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
     "capsule_tags_vec=(), extra='', subdomain_from=None, create_subdomains=None)\n--\n\n"
     "Seals the provided data and metadata into a capsule using the current session.\n\n"
     "Args:\n"
     "    col_defns (list[PyColumnDefinition]): the column definitions, in column order.\n"
     "    data_elems (list[list[PyDataElement]]): the rows, one cell per column.\n"
     "    write_context_name (str): the write context in which the capsules are created.\n"
     "    path (str | os.PathLike | None): None to return the bundle as bytes, or the path\n"
     "        of the file to write it to (an existing file is replaced).\n"
     "    capsule_tags_vec (list[PyTag]): the capsule tags, tag_type in the service coding.\n"
     "    extra (str): the text stored in the bundle's extras capsule.\n"
     "    subdomain_from (str | None): the column whose value names each row's peer domain.\n"
     "    create_subdomains (bool | None): whether missing peer domains may be created.\n\n"
     "Returns:\n"
     "    tuple[bytes | None, list[str]]: the bundle (None when written to a file) and the\n"
     "    ids of all capsules in the bundle, the extras capsule first."},
    {"open_capsule",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&session_open_capsule)),
     METH_FASTCALL | METH_KEYWORDS,
     "open_capsule($self, path, data, read_context_name)\n--\n\n"
     "Opens an existing capsule; either `path` or `data` must be given.\n\n"
     "Args:\n"
     "    path (str | os.PathLike | None): the path of a bundle file; wins over `data`.\n"
     "    data (bytes | Sequence[int] | None): the bundle's bytes.\n"
     "    read_context_name (str): the read context under which the capsules are opened.\n\n"
     "Returns:\n"
     "    tuple[PySessionCapsule, list[str]]: the opened bundle and the ids of the\n"
     "    capsules that the service refused to open."},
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

// Steps 1-4 of both reads: bind, take the object for shared use, convert
// the read parameters, and read through the session layer.
template <class Finish>
Outcome read(PyObject* self, const char* display_name, PyObject* const* args, Py_ssize_t nargs,
             PyObject* kwnames, Finish&& finish) {
  static constexpr Param params[] = {{"read_parameters", false}};
  PyObject* a[1];
  if (!bind_arguments(display_name, params, args, nargs, kwnames, a)) return nullptr;
  auto& state = value_of<CapsuleState>(self);
  auto borrow = Borrow::shared(state.flag);
  if (!borrow) return nullptr;
  std::map<std::string, std::string> parameters;  // none when not given
  if (a[0]) {
    Dict read_parameters;
    if (!extract_argument("read_parameters", a[0], read_parameters)) return nullptr;
    if (!types::to_hashmap(read_parameters.object, parameters)) return nullptr;
  }

  auto result = without_lock([&] { return state.capsule->read_all(std::move(parameters)); });
  if (PyErr_Occurred()) return nullptr;
  if (!result) {
    return tl::make_unexpected(
        PyWrapperError::from_session(Kind::CapsuleReadFailure, result.error()));
  }
  return finish(*state.capsule, *result);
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

PyObject* capsule_read_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guard([&]() -> Outcome {
    return read(self, "PySessionCapsule.read_all()", args, nargs, kwnames,
                [](const session::SessionCapsule& capsule,
                   const session::SessionCapsule::ReadResult& r) -> PyObject* {
                  auto [names, tags] = split_columns(r.columns);
                  return tuple_of(
                      {names, tags, types::cells_as_bytes(r.cells), to_py(capsule.extra_data())});
                });
  });
}

PyObject* capsule_read_all_with_tags(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return guard([&]() -> Outcome {
    return read(self, "PySessionCapsule.read_all_with_tags()", args, nargs, kwnames,
                [](const session::SessionCapsule& capsule,
                   const session::SessionCapsule::ReadResult& r) -> PyObject* {
                  auto [names, tags] = split_columns(r.columns);
                  PyObject* spans = types::cells_span_tags(r.cells);
                  PyObject* capsule_tags = to_py(types::from_capsule_tags(r.capsule_tags));
                  return tuple_of({capsule_tags, names, tags, types::cells_as_bytes(r.cells), spans,
                                   to_py(capsule.extra_data())});
                });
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
     "read_all($self, read_parameters={})\n--\n\n"
     "Reads all data of the bundle, with redaction applied under the read context\n"
     "given to the open_capsule call that created this object.\n\n"
     "Args:\n"
     "    read_parameters (Mapping[str, str]): extra parameters used when reading.\n\n"
     "Returns:\n"
     "    tuple[list[str], list[list[PyTag]], list[list[bytes]], str]: the column names,\n"
     "    the column tags, the rows of cells and the extra text."},
    {"read_all_with_tags",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&capsule_read_all_with_tags)),
     METH_FASTCALL | METH_KEYWORDS,
     "read_all_with_tags($self, read_parameters={})\n--\n\n"
     "Reads all data of the bundle, with redaction applied under the read context\n"
     "given to the open_capsule call that created this object; the capsule tags and\n"
     "the span tags of the returned data come back too.\n\n"
     "Args:\n"
     "    read_parameters (Mapping[str, str]): extra parameters used when reading.\n\n"
     "Returns:\n"
     "    tuple[list[PyTag], list[str], list[list[PyTag]], list[list[bytes]],\n"
     "          list[list[list[PySpanTag]]], str]: the capsule tags, the column names,\n"
     "    the column tags, the rows of cells, their span tags and the extra text."},
    {"capsule_ids", &capsule_ids, METH_NOARGS, "capsule_ids($self)\n--\n\n"},
    {"domain_id", &capsule_domain_id, METH_NOARGS, "domain_id($self)\n--\n\n"},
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
    "encapsulate data into capsules and to open capsules.",
    sizeof(Object<SessionState>),
    session_slots,
};

ClassDef py_session_capsule_class{
    "virelantix_engine.PySessionCapsule",
    "An opened bundle, through which its contents are read.",
    sizeof(Object<CapsuleState>),
    capsule_slots,
};

}  // namespace virelantix::binding
