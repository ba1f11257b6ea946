#include "types.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "base/debug_str.h"
#include "base/hash.h"
#include "models/tag_type_field.h"
#include "session/tagging.h"

namespace virelantix::binding {
namespace {

// ---------------------------------------------------------------- text forms, equality

// The repr of a Python value built from one field; nullptr with the
// exception set.
template <class T>
PyRef py_value(const T& value) {
  return steal(to_py(value));
}

// The four value classes compare by value with their own class only
// (anything else is NotImplemented) and hash by value, consistently with
// that equality. They stay mutable: an object changed while it is a key of
// a dict or member of a set is no longer found there, as for any class
// whose hash follows its value.
bool same_value(const PyColumnDefinition& a, const PyColumnDefinition& b) {
  return a.name == b.name && a.skip_classification == b.skip_classification &&
         std::equal(a.tags.begin(), a.tags.end(), b.tags.begin(), b.tags.end(),
                    [](const PyTag& x, const PyTag& y) { return same_value(x, y); });
}

bool same_value(const PySpanTag& a, const PySpanTag& b) {
  return a.start == b.start && a.end == b.end && same_value(a.tag, b.tag);
}

bool same_value(const PyDataElement& a, const PyDataElement& b) {
  return a.data == b.data &&
         std::equal(a.span_tags.begin(), a.span_tags.end(), b.span_tags.begin(),
                    b.span_tags.end(),
                    [](const PySpanTag& x, const PySpanTag& y) { return same_value(x, y); });
}

template <class T>
PyObject* compare_values(PyObject* self, PyObject* other, int op, const ClassDef& def) {
  if ((op != Py_EQ && op != Py_NE) || !is_instance(other, def)) {
    Py_INCREF(Py_NotImplemented);
    return Py_NotImplemented;
  }
  const bool equal = same_value(value_of<T>(self), value_of<T>(other));
  return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
}

size_t mix(size_t seed, size_t value) { return base::hash_combine(seed, value); }

// The type is left out: a tag read back equals both the tag given the
// member and the one given the code of its role, which differ from each
// other, so equal tags can differ in every field of their type.
size_t hash_of(const PyTag& tag) {
  size_t h = std::hash<std::string_view>{}(tag.name);
  h = mix(h, std::hash<std::string_view>{}(tag.value));
  h = mix(h, std::hash<std::string_view>{}(tag.source));
  h = mix(h, std::hash<int32_t>{}(tag.hook_version_major));
  h = mix(h, std::hash<int32_t>{}(tag.hook_version_mid));
  return mix(h, std::hash<int32_t>{}(tag.hook_version_minor));
}

size_t hash_of(const PyColumnDefinition& column) {
  size_t h = std::hash<std::string_view>{}(column.name);
  for (const PyTag& tag : column.tags) h = mix(h, hash_of(tag));
  return mix(h, column.skip_classification ? 1 : 2);
}

size_t hash_of(const PySpanTag& span) {
  return mix(mix(hash_of(span.tag), std::hash<uint64_t>{}(span.start)),
             std::hash<uint64_t>{}(span.end));
}

size_t hash_of(const PyDataElement& element) {
  size_t h = std::hash<std::string_view>{}(std::string_view(
      reinterpret_cast<const char*>(element.data.data()), element.data.size()));
  for (const PySpanTag& span : element.span_tags) h = mix(h, hash_of(span));
  return h;
}

template <class T>
Py_hash_t hash_value(PyObject* self) {
  auto h = static_cast<Py_hash_t>(hash_of(value_of<T>(self)));
  return h == -1 ? -2 : h;  // -1 means failure to the interpreter
}

// ---------------------------------------------------------------- TagType

// Codes 0..4 by position; the code is compared as unsigned, so negative
// codes are "other".
bool in_code_range(int32_t code) { return static_cast<uint32_t>(code) <= 4; }

// The enum's members in capsule model order: capsule::TagType's value is
// the index. The values are the service's type texts.
struct TagTypeMember {
  const char* name;
  const char* value;
};

constexpr TagTypeMember kTagTypeMembers[] = {
    {"UNARY", "unary"},     {"STRING", "string"}, {"NUMBER", "number"},
    {"BOOLEAN", "boolean"}, {"DATE", "date"},
};

constexpr const char* kTagTypeDoc =
    "The value type of a tag, the same in every role.\n\n"
    "Given as a PyTag's tag_type, a member means its type whether the tag is used\n"
    "as a capsule tag or as a column or span tag; the module writes the code of\n"
    "that role. A plain int keeps the two codings: capsule tags 0 string,\n"
    "1 number, 2 boolean, 3 date, 4 unary; column and span tags 0 unary,\n"
    "1 string, 2 number, 3 boolean, 4 date. The tags that reads return carry\n"
    "the code of their role and compare equal to the tags written, given either\n"
    "way; TagType.from_code(code, role) turns such a code into its member.\n\n"
    "The members are not ints, so that none can be mistaken for a code; their\n"
    "values are the service's type names (TagType(\"date\") is TagType.DATE).";

// The member of `type`, a new reference; nullptr with the exception set.
PyObject* tag_type_member(capsule::TagType type) {
  ModuleState* state = module_state();
  if (state == nullptr || state->tag_type == nullptr) {
    if (!PyErr_Occurred()) raise_internal("the TagType enum is not available");
    return nullptr;
  }
  return PyObject_GetAttrString(state->tag_type, kTagTypeMembers[static_cast<size_t>(type)].name);
}

// Whether tag_type reads back as the member (a tag given one) rather than
// as a code.
bool shows_member(const PyTag& tag) { return tag.meaning && tag.role == TagRole::None; }

// tag_type as Python reads it back: the member it was given as, or the code.
PyObject* tag_type_object(const PyTag& tag) {
  return shows_member(tag) ? tag_type_member(*tag.meaning) : to_py(tag.tag_type);
}

// The type a code 0..4 means in a role.
capsule::TagType meaning_of(int32_t code, TagRole role) {
  return role == TagRole::Capsule
             ? capsule::tag_type_from(static_cast<models::TagTypeField>(code))
             : static_cast<capsule::TagType>(code);
}

// The role's name as TagType.from_code takes it and a pickle carries it.
const char* role_name(TagRole role) { return role == TagRole::Capsule ? "capsule" : "column"; }

// A role named "capsule", "column" or "span" (column and span tags share
// one coding); false with ValueError naming `what` otherwise.
bool role_from_py(PyObject* obj, const char* what, TagRole& out) {
  std::string name;
  if (!from_py(obj, name)) return false;
  if (name == "capsule") {
    out = TagRole::Capsule;
  } else if (name == "column" || name == "span") {
    out = TagRole::Column;
  } else {
    PyErr_SetString(PyExc_ValueError,
                    bounded_message(std::string(what) + " must be 'capsule', 'column' or 'span', not " +
                                    base::debug_str(name))
                        .c_str());
    return false;
  }
  return true;
}

// A code of the two codings: an integer from 0 to 4. An integer beyond 32
// bits fails as a signed 32-bit one (OverflowError); another in range with
// ValueError naming `what`; anything else with a type refusal naming
// `expected`.
bool code_from_py(PyObject* obj, const char* what, const char* expected, int32_t& out) {
  if (!PyIndex_Check(obj)) return refuse_type(obj, expected);
  int32_t code = 0;
  if (!from_py(obj, code)) return false;
  if (!in_code_range(code)) {
    PyErr_Format(PyExc_ValueError, "%s %d is not a tag type code (0 to 4)%s", what,
                 static_cast<int>(code),
                 std::string_view(expected) == "int" ? "" : "; or give a TagType member");
    return false;
  }
  out = code;
  return true;
}

// ---------------------------------------------------------------- pickling, copy

// The constructor arguments that rebuild a value, as a new tuple.
PyObject* constructor_args(const PyTag& tag) {
  return Py_BuildValue("(NNNN(iii))", to_py(tag.name), tag_type_object(tag), to_py(tag.value),
                       to_py(tag.source), tag.hook_version_major, tag.hook_version_mid,
                       tag.hook_version_minor);
}

PyObject* constructor_args(const PyColumnDefinition& column) {
  return Py_BuildValue("(NNN)", to_py(column.name), to_py(column.tags),
                       to_py(column.skip_classification));
}

PyObject* constructor_args(const PySpanTag& span) {
  return Py_BuildValue("(NNN)", to_py(span.tag), to_py(span.start), to_py(span.end));
}

PyObject* constructor_args(const PyDataElement& element) {
  return Py_BuildValue("(NN)", types::get_data_as_bytes(element.data), to_py(element.span_tags));
}

// What rebuilds a value: (the class, its constructor arguments); a tag read
// back is rebuilt with its role by PyTag._in_role, so that a copy also
// equals what the original equals.
template <class T>
PyObject* rebuild(PyObject* self) {
  PyObject* args = constructor_args(value_of<T>(self));
  if (!args) return nullptr;
  return Py_BuildValue("(ON)", reinterpret_cast<PyObject*>(Py_TYPE(self)), args);
}

template <>
PyObject* rebuild<PyTag>(PyObject* self) {
  const PyTag& tag = value_of<PyTag>(self);
  if (tag.role == TagRole::None) {
    PyObject* args = constructor_args(tag);
    if (!args) return nullptr;
    return Py_BuildValue("(ON)", reinterpret_cast<PyObject*>(Py_TYPE(self)), args);
  }
  PyRef in_role =
      steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_in_role"));
  if (!in_role) return nullptr;
  return Py_BuildValue("(O(sNiNN(iii)))", in_role.get(), role_name(tag.role), to_py(tag.name),
                       static_cast<int>(tag.tag_type), to_py(tag.value), to_py(tag.source),
                       tag.hook_version_major, tag.hook_version_mid, tag.hook_version_minor);
}

// __reduce__: (the class, its constructor arguments). pickle, copy.copy and
// copy.deepcopy all go through it, so a copy is built by the constructor and
// passes its checks; the copy shares nothing with the original (the
// arguments are fresh objects).
template <class T>
PyObject* reduce_value(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* { return rebuild<T>(self); });
}

template <class T>
PyMethodDef value_methods[] = {
    {"__reduce__", &reduce_value<T>, METH_NOARGS,
     "__reduce__($self)\n--\n\nThe class and the constructor arguments that rebuild this "
     "value (pickle, copy)."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- PyTag

bool extract_tag_type(PyObject* obj, PyTag& tag) {
  if (tag_type_from_py(obj, tag)) return true;
  prefix_argument_error("tag_type");
  return false;
}

PyObject* tag_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr Param params[] = {
        {"name"}, {"tag_type"}, {"value"}, {"source"}, {"hook_version"}};
    PyObject* a[5];
    if (!bind_arguments("PyTag.__new__()", params, args, kwargs, a)) return nullptr;
    PyTag tag;
    std::array<int32_t, 3> hook_version{};
    if (!extract_argument("name", a[0], tag.name) || !extract_tag_type(a[1], tag) ||
        !extract_argument("value", a[2], tag.value) ||
        !extract_argument("source", a[3], tag.source) ||
        !extract_argument("hook_version", a[4], hook_version)) {
      return nullptr;
    }
    tag.hook_version_major = hook_version[0];
    tag.hook_version_mid = hook_version[1];
    tag.hook_version_minor = hook_version[2];
    return init_object(type, std::move(tag));
  });
}

PyObject* get_tag_type(PyObject* self, void*) {
  return guard([&]() -> PyObject* { return tag_type_object(value_of<PyTag>(self)); });
}

// As set_field: converted first, so a failed assignment changes nothing.
int set_tag_type(PyObject* self, PyObject* value, void*) {
  return guard([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    PyTag converted;
    if (!tag_type_from_py(value, converted)) {
      add_note("in attribute 'tag_type'");
      return -1;
    }
    PyTag& tag = value_of<PyTag>(self);
    tag.tag_type = converted.tag_type;
    tag.meaning = converted.meaning;
    tag.role = TagRole::None;  // what was given replaces what was read back
    return 0;
  });
}

PyGetSetDef tag_fields[] = {
    field<PyTag, &PyTag::name>("name", "The tag's name (str)."),
    {"tag_type", &get_tag_type, &set_tag_type,
     "The tag's value type: the TagType member it was given as, or an int code\n"
     "read in the coding of the tag's role (see the class).",
     const_cast<char*>("tag_type")},
    field<PyTag, &PyTag::value>("value", "The tag's value (str)."),
    field<PyTag, &PyTag::source>("source", "Where the tag came from (str)."),
    field<PyTag, &PyTag::hook_version_major>(
        "hook_version_major", "Major version of the hook that produced the tag (int)."),
    field<PyTag, &PyTag::hook_version_mid>(
        "hook_version_mid", "Middle version of the hook that produced the tag (int)."),
    field<PyTag, &PyTag::hook_version_minor>(
        "hook_version_minor", "Minor version of the hook that produced the tag (int)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyTag(name='n', tag_type=1, value='v', source='s', hook_version=(1, 2, 3))
PyObject* tag_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const PyTag& tag = value_of<PyTag>(self);
    PyRef name = py_value(tag.name), value = py_value(tag.value), source = py_value(tag.source);
    if (!name || !value || !source) return nullptr;
    // A member shows as TagType.NAME, as it is written in code.
    const std::string tag_type =
        shows_member(tag)
            ? std::string("TagType.") + kTagTypeMembers[static_cast<size_t>(*tag.meaning)].name
            : std::to_string(tag.tag_type);
    return PyUnicode_FromFormat(
        "PyTag(name=%R, tag_type=%s, value=%R, source=%R, hook_version=(%d, %d, %d))", name.get(),
        tag_type.c_str(), value.get(), source.get(), tag.hook_version_major, tag.hook_version_mid,
        tag.hook_version_minor);
  });
}

PyObject* tag_compare(PyObject* self, PyObject* other, int op) {
  return compare_values<PyTag>(self, other, op, py_tag_class);
}

// PyTag._in_role(role, name, tag_type, value, source, hook_version): a tag
// read back in `role` ("capsule", "column" or "span") with the code
// tag_type of that role, as a read returns it; what unpickling a tag read
// back calls.
PyObject* tag_in_role(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static constexpr Param params[] = {{"role"},  {"name"},   {"tag_type"},
                                       {"value"}, {"source"}, {"hook_version"}};
    PyObject* a[6];
    if (!bind_arguments("PyTag._in_role()", params, args, nargs, kwnames, a)) return nullptr;
    PyTag tag;
    std::array<int32_t, 3> hook_version{};
    if (!role_from_py(a[0], "role", tag.role)) {
      prefix_argument_error("role");
      return nullptr;
    }
    if (!extract_argument("name", a[1], tag.name)) return nullptr;
    if (!code_from_py(a[2], "tag_type", "int", tag.tag_type)) {
      prefix_argument_error("tag_type");
      return nullptr;
    }
    if (!extract_argument("value", a[3], tag.value) ||
        !extract_argument("source", a[4], tag.source) ||
        !extract_argument("hook_version", a[5], hook_version)) {
      return nullptr;
    }
    tag.meaning = meaning_of(tag.tag_type, tag.role);
    tag.hook_version_major = hook_version[0];
    tag.hook_version_mid = hook_version[1];
    tag.hook_version_minor = hook_version[2];
    return init_object(reinterpret_cast<PyTypeObject*>(cls), std::move(tag));
  });
}

PyMethodDef tag_methods[] = {
    {"__reduce__", &reduce_value<PyTag>, METH_NOARGS,
     "__reduce__($self)\n--\n\nThe class and the constructor arguments that rebuild this "
     "value (pickle, copy)."},
    {"_in_role", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tag_in_role)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "_in_role($cls, role, name, tag_type, value, source, hook_version)\n--\n\n"
     "A tag as a read returns it in role 'capsule', 'column' or 'span' (unpickling)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot tag_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&tag_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<PyTag>)},
    {Py_tp_methods, tag_methods},
    {Py_tp_getset, tag_fields},
    {Py_tp_repr, reinterpret_cast<void*>(&tag_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&tag_compare)},
    {Py_tp_hash, reinterpret_cast<void*>(&hash_value<PyTag>)},
    {0, nullptr},
};

// ---------------------------------------------------------------- PyColumnDefinition

PyObject* column_definition_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr Param params[] = {{"name"}, {"tags", false}, {"skip_classification", false}};
    PyObject* a[3];
    if (!bind_arguments("PyColumnDefinition.__new__()", params, args, kwargs, a)) return nullptr;
    PyColumnDefinition column;
    if (!extract_argument("name", a[0], column.name) ||
        (a[1] && !extract_argument("tags", a[1], column.tags)) ||
        (a[2] && !extract_argument("skip_classification", a[2], column.skip_classification))) {
      return nullptr;
    }
    return init_object(type, std::move(column));
  });
}

PyGetSetDef column_definition_fields[] = {
    field<PyColumnDefinition, &PyColumnDefinition::name>("name", "The column's name (str)."),
    field<PyColumnDefinition, &PyColumnDefinition::tags>(
        "tags",
        "The column's tags (list[PyTag]), tag_type in the column and span coding.\n"
        "Each read gives a new list of copies: assign a whole list to change it."),
    field<PyColumnDefinition, &PyColumnDefinition::skip_classification>(
        "skip_classification", "Whether the data-tagging hooks leave this column out (bool)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* column_definition_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const PyColumnDefinition& column = value_of<PyColumnDefinition>(self);
    PyRef name = py_value(column.name), tags = py_value(column.tags);
    if (!name || !tags) return nullptr;
    return PyUnicode_FromFormat("PyColumnDefinition(name=%R, tags=%R, skip_classification=%s)",
                                name.get(), tags.get(),
                                column.skip_classification ? "True" : "False");
  });
}

PyObject* column_definition_compare(PyObject* self, PyObject* other, int op) {
  return compare_values<PyColumnDefinition>(self, other, op, py_column_definition_class);
}

PyType_Slot column_definition_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&column_definition_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<PyColumnDefinition>)},
    {Py_tp_methods, value_methods<PyColumnDefinition>},
    {Py_tp_getset, column_definition_fields},
    {Py_tp_repr, reinterpret_cast<void*>(&column_definition_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&column_definition_compare)},
    {Py_tp_hash, reinterpret_cast<void*>(&hash_value<PyColumnDefinition>)},
    {0, nullptr},
};

// ---------------------------------------------------------------- PySpanTag

PyObject* span_tag_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr Param params[] = {{"tag"}, {"start"}, {"end"}};
    PyObject* a[3];
    if (!bind_arguments("PySpanTag.__new__()", params, args, kwargs, a)) return nullptr;
    PySpanTag span;
    if (!extract_argument("tag", a[0], span.tag) || !extract_argument("start", a[1], span.start) ||
        !extract_argument("end", a[2], span.end)) {
      return nullptr;
    }
    return init_object(type, std::move(span));
  });
}

PyGetSetDef span_tag_fields[] = {
    field<PySpanTag, &PySpanTag::tag>(
        "tag",
        "The tag (PyTag), tag_type in the column and span coding. Each read gives a\n"
        "copy: assign a whole tag to change it."),
    field<PySpanTag, &PySpanTag::start>(
        "start", "The first byte of the range in the cell (int, inclusive)."),
    field<PySpanTag, &PySpanTag::end>("end", "The byte after the range (int, exclusive)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* span_tag_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const PySpanTag& span = value_of<PySpanTag>(self);
    PyRef tag = py_value(span.tag);
    if (!tag) return nullptr;
    const std::string positions =
        ", start=" + std::to_string(span.start) + ", end=" + std::to_string(span.end) + ")";
    return PyUnicode_FromFormat("PySpanTag(tag=%R%s", tag.get(), positions.c_str());
  });
}

PyObject* span_tag_compare(PyObject* self, PyObject* other, int op) {
  return compare_values<PySpanTag>(self, other, op, py_span_tag_class);
}

PyType_Slot span_tag_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&span_tag_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<PySpanTag>)},
    {Py_tp_methods, value_methods<PySpanTag>},
    {Py_tp_getset, span_tag_fields},
    {Py_tp_repr, reinterpret_cast<void*>(&span_tag_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&span_tag_compare)},
    {Py_tp_hash, reinterpret_cast<void*>(&hash_value<PySpanTag>)},
    {0, nullptr},
};

// ---------------------------------------------------------------- PyDataElement

PyObject* data_element_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr Param params[] = {{"data"}, {"span_tags", false}};
    PyObject* a[2];
    if (!bind_arguments("PyDataElement.__new__()", params, args, kwargs, a)) return nullptr;
    PyDataElement element;
    if (!extract_argument("data", a[0], element.data) ||
        (a[1] && !extract_argument("span_tags", a[1], element.span_tags))) {
      return nullptr;
    }
    return init_object(type, std::move(element));
  });
}

// The cell's bytes read back as one bytes object (a cell can be megabytes:
// never a list of ints); assigned from any sequence of ints 0..255.
PyObject* get_data(PyObject* self, void*) {
  return guard(
      [&]() -> PyObject* { return types::get_data_as_bytes(value_of<PyDataElement>(self).data); });
}

PyGetSetDef data_element_fields[] = {
    {"data", &get_data, &set_field<PyDataElement, &PyDataElement::data>,
     "The cell's bytes. Reads give bytes; assign bytes, a bytearray, a byte\n"
     "memoryview or any sequence of ints 0..255.",
     const_cast<char*>("data")},
    field<PyDataElement, &PyDataElement::span_tags>(
        "span_tags",
        "The cell's span tags (list[PySpanTag]). Each read gives a new list of copies:\n"
        "assign a whole list to change it."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Cells can be megabytes: the repr shows the first kReprBytes bytes and then
// "... (N bytes in all)".
constexpr size_t kReprBytes = 64;

PyObject* data_element_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    const PyDataElement& element = value_of<PyDataElement>(self);
    const size_t shown = std::min(element.data.size(), kReprBytes);
    PyRef data = steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(element.data.data()),
                                                 static_cast<Py_ssize_t>(shown)));
    PyRef spans = py_value(element.span_tags);
    if (!data || !spans) return nullptr;
    const std::string rest = shown < element.data.size()
                                 ? "... (" + std::to_string(element.data.size()) + " bytes in all)"
                                 : std::string();
    return PyUnicode_FromFormat("PyDataElement(data=%R%s, span_tags=%R)", data.get(), rest.c_str(),
                                spans.get());
  });
}

PyObject* data_element_compare(PyObject* self, PyObject* other, int op) {
  return compare_values<PyDataElement>(self, other, op, py_data_element_class);
}

PyType_Slot data_element_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&data_element_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<PyDataElement>)},
    {Py_tp_methods, value_methods<PyDataElement>},
    {Py_tp_getset, data_element_fields},
    {Py_tp_repr, reinterpret_cast<void*>(&data_element_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&data_element_compare)},
    {Py_tp_hash, reinterpret_cast<void*>(&hash_value<PyDataElement>)},
    {0, nullptr},
};

template <class T>
bool copy_instance(PyObject* obj, ClassDef& def, const char* class_name, T& out) {
  if (!is_instance(obj, def)) return refuse_type(obj, class_name);
  out = value_of<T>(obj);
  return true;
}

}  // namespace

ClassDef py_tag_class{
    "virelantix_engine.PyTag",
    "PyTag(name, tag_type, value, source, hook_version)\n--\n\n"
    "A tag as exchanged with Python: a named, typed value on a capsule, a column\n"
    "or a byte range of a cell.\n\n"
    "tag_type is a TagType member, which means the same type in every role, or an\n"
    "int code read in the coding of the tag's role: capsule tags 0 string,\n"
    "1 number, 2 boolean, 3 date, 4 unary; column and span tags 0 unary, 1 string,\n"
    "2 number, 3 boolean, 4 date; other codes are refused. hook_version is a\n"
    "tuple of three ints (major, mid, minor). Tags compare and hash by value; a\n"
    "tag that a read returns has the code of its role as tag_type and equals the\n"
    "tag written, whether that was given the member or the code.\n\n"
    "Attributes:\n"
    "    name (str): the tag's name.\n"
    "    tag_type (TagType | int): the tag's value type, or its code.\n"
    "    value (str): the tag's value.\n"
    "    source (str): where the tag came from.\n"
    "    hook_version_major (int): major version of the hook that produced the tag.\n"
    "    hook_version_mid (int): middle version of the hook that produced the tag.\n"
    "    hook_version_minor (int): minor version of the hook that produced the tag.",
    sizeof(Object<PyTag>),
    tag_slots,
};

ClassDef py_column_definition_class{
    "virelantix_engine.PyColumnDefinition",
    "PyColumnDefinition(name, tags=(), skip_classification=False)\n--\n\n"
    "A column definition: the column's name and its list of tags, and whether\n"
    "the column is left out of data classification. Column definitions compare\n"
    "and hash by value.\n\n"
    "Attributes:\n"
    "    name (str): the column's name.\n"
    "    tags (list[PyTag]): the column's tags, tag_type in the column and span coding.\n"
    "    skip_classification (bool): whether the data-tagging hooks leave it out.",
    sizeof(Object<PyColumnDefinition>),
    column_definition_slots,
};

ClassDef py_span_tag_class{
    "virelantix_engine.PySpanTag",
    "PySpanTag(tag, start, end)\n--\n\n"
    "A tag on a range of a cell's bytes, from its start position (inclusive) to\n"
    "its end position (exclusive). Span tags compare and hash by value.\n\n"
    "Attributes:\n"
    "    tag (PyTag): the tag, tag_type in the column and span coding.\n"
    "    start (int): the first byte of the range.\n"
    "    end (int): the byte after the range.",
    sizeof(Object<PySpanTag>),
    span_tag_slots,
};

ClassDef py_data_element_class{
    "virelantix_engine.PyDataElement",
    "PyDataElement(data, span_tags=())\n--\n\n"
    "One cell of a table: its data bytes and the list of its span tags. Cells\n"
    "compare and hash by value.\n\n"
    "Attributes:\n"
    "    data (bytes): the cell's bytes (assign any bytes-like object or sequence of\n"
    "        ints 0..255).\n"
    "    span_tags (list[PySpanTag]): the tags of byte ranges of the cell.",
    sizeof(Object<PyDataElement>),
    data_element_slots,
};

namespace {

// TagType.from_code(code, role): the member that a tag's code means in a
// role, as a read returns the code.
PyObject* tag_type_from_code(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static constexpr Param params[] = {{"code"}, {"role"}};
    PyObject* a[2];
    if (!bind_arguments("TagType.from_code()", params, args, nargs, kwnames, a)) return nullptr;
    int32_t code = 0;
    TagRole role = TagRole::None;
    if (!code_from_py(a[0], "code", "int", code)) {
      prefix_argument_error("code");
      return nullptr;
    }
    if (!role_from_py(a[1], "role", role)) {
      prefix_argument_error("role");
      return nullptr;
    }
    return tag_type_member(meaning_of(code, role));
  });
}

PyMethodDef tag_type_from_code_def = {
    "from_code", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tag_type_from_code)),
    METH_FASTCALL | METH_KEYWORDS,
    "from_code(code, role)\n--\n\n"
    "The member that the int code of a tag means in its role: 'capsule' (capsule\n"
    "tags: 0 string, 1 number, 2 boolean, 3 date, 4 unary), 'column' or 'span'\n"
    "(column and span tags: 0 unary, 1 string, 2 number, 3 boolean, 4 date).\n"
    "TagType.from_code(1, 'column') is TagType.STRING."};

}  // namespace

bool add_tag_type_enum(PyObject* module, ModuleState& state, PyObject* all) {
  PyRef enum_module = steal(PyImport_ImportModule("enum"));
  if (!enum_module) return false;
  PyRef base = steal(PyObject_GetAttrString(enum_module.get(), "Enum"));
  if (!base) return false;
  PyRef members = steal(PyList_New(0));
  if (!members) return false;
  for (const TagTypeMember& m : kTagTypeMembers) {
    PyRef pair = steal(Py_BuildValue("(ss)", m.name, m.value));
    if (!pair || PyList_Append(members.get(), pair.get()) < 0) return false;
  }
  PyRef args = steal(Py_BuildValue("(sO)", "TagType", members.get()));
  PyRef kwargs =
      steal(Py_BuildValue("{ssss}", "module", "virelantix_engine", "qualname", "TagType"));
  if (!args || !kwargs) return false;
  state.tag_type = PyObject_Call(base.get(), args.get(), kwargs.get());
  if (!state.tag_type) return false;
  PyRef doc = steal(PyUnicode_FromString(kTagTypeDoc));
  PyRef name = steal(PyUnicode_FromString("TagType"));
  PyRef module_name = steal(PyUnicode_FromString("virelantix_engine"));
  PyRef from_code =
      module_name ? steal(PyCFunction_NewEx(&tag_type_from_code_def, nullptr, module_name.get()))
                  : PyRef();
  if (!from_code || PyObject_SetAttrString(state.tag_type, "from_code", from_code.get()) < 0) {
    return false;
  }
  if (!doc || !name || PyObject_SetAttrString(state.tag_type, "__doc__", doc.get()) < 0 ||
      PyList_Append(all, name.get()) < 0) {
    return false;
  }
  return PyObject_SetAttr(module, name.get(), state.tag_type) == 0;
}

bool same_value(const PyTag& a, const PyTag& b) {
  const bool same_type = a.meaning && b.meaning ? *a.meaning == *b.meaning
                         : !shows_member(a) && !shows_member(b) ? a.tag_type == b.tag_type
                                                                : false;
  return same_type && a.name == b.name && a.value == b.value && a.source == b.source &&
         a.hook_version_major == b.hook_version_major &&
         a.hook_version_mid == b.hook_version_mid && a.hook_version_minor == b.hook_version_minor;
}

bool tag_type_from_py(PyObject* obj, PyTag& out) {
  ModuleState* state = module_state();
  if (state != nullptr && state->tag_type != nullptr &&
      PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(state->tag_type))) {
    PyRef value = steal(PyObject_GetAttrString(obj, "value"));
    if (!value) return false;
    for (size_t i = 0; i < std::size(kTagTypeMembers); ++i) {
      if (PyUnicode_Check(value.get()) &&
          PyUnicode_CompareWithASCIIString(value.get(), kTagTypeMembers[i].value) == 0) {
        out.meaning = static_cast<capsule::TagType>(i);
        out.tag_type = static_cast<int32_t>(i);
        out.role = TagRole::None;
        return true;
      }
    }
    return raise_internal("a TagType member without a known value");
  }
  int32_t code = 0;
  if (!code_from_py(obj, "tag_type", "TagType", code)) return false;
  out.tag_type = code;
  out.meaning.reset();
  out.role = TagRole::None;
  return true;
}

bool from_py(PyObject* obj, PyTag& out) { return copy_instance(obj, py_tag_class, "PyTag", out); }

bool from_py(PyObject* obj, PyColumnDefinition& out) {
  return copy_instance(obj, py_column_definition_class, "PyColumnDefinition", out);
}

bool from_py(PyObject* obj, PySpanTag& out) {
  return copy_instance(obj, py_span_tag_class, "PySpanTag", out);
}

bool from_py(PyObject* obj, PyDataElement& out) {
  return copy_instance(obj, py_data_element_class, "PyDataElement", out);
}

namespace {

// The rows of a list table, each a list or tuple held by a new reference,
// read without calling into the interpreter: any thread may read them while
// the caller holds the interpreter lock (no other thread then changes a row
// or an element, and the indexes are in range, so no exception is set).
struct ListRows {
  std::vector<PyRef> rows;
  std::vector<size_t> cell_end;  // one past row r's last cell

  static Py_ssize_t size_of(PyObject* items) {
    return PyTuple_CheckExact(items) ? PyTuple_Size(items) : PyList_Size(items);
  }
  static PyObject* item_at(PyObject* items, Py_ssize_t i) {
    return PyTuple_CheckExact(items) ? PyTuple_GetItem(items, i) : PyList_GetItem(items, i);
  }
  size_t cell_begin(size_t r) const { return r == 0 ? 0 : cell_end[r - 1]; }
};

// One part of a table: rows [first, end) checked and copied into `cells`.
// `bad` is the part's first cell that is no PyDataElement (borrowed: its
// row holds it); the part then copies nothing.
struct ListPart {
  size_t first = 0, end = 0;
  PyObject* bad = nullptr;
  capsule::CellTable cells;

  void build(const ListRows& rows, capsule::CellTable::Pages pages) {
    size_t bytes = 0, spans = 0;
    for (size_t r = first; r < end; ++r) {
      PyObject* items = rows.rows[r].get();
      const size_t begin = rows.cell_begin(r);
      for (size_t i = begin; i < rows.cell_end[r]; ++i) {
        PyObject* item = ListRows::item_at(items, static_cast<Py_ssize_t>(i - begin));
        if (!is_instance(item, py_data_element_class)) {
          bad = item;
          return;
        }
        const PyDataElement& element = value_of<PyDataElement>(item);
        bytes += element.data.size();
        spans += element.span_tags.size();
      }
    }
    cells.reserve(end - first, rows.cell_end[end - 1] - rows.cell_begin(first), bytes, spans,
                  pages);
    // Cells tend to repeat their tags: a tag equal to the one before takes
    // its id without being encoded and looked up again.
    const PyTag* last_tag = nullptr;
    uint32_t last_id = 0;
    for (size_t r = first; r < end; ++r) {
      PyObject* items = rows.rows[r].get();
      const size_t width = rows.cell_end[r] - rows.cell_begin(r);
      cells.begin_row();
      for (size_t c = 0; c < width; ++c) {
        const PyDataElement& element =
            value_of<PyDataElement>(ListRows::item_at(items, static_cast<Py_ssize_t>(c)));
        cells.add_cell(element.data);
        for (const auto& span : element.span_tags) {
          if (last_tag == nullptr || !(*last_tag == span.tag)) {
            last_id = cells.tags().intern(types::to_tag(span.tag));
            last_tag = &span.tag;
          }
          cells.add_span(last_id, span.start, span.end);
        }
      }
    }
  }
};

// Tables of fewer cells are copied on the calling thread; a part of a
// larger one holds at least this many.
constexpr size_t kPartCells = 16384;

// A list or tuple is read where it is, held by a new reference: no Python
// code runs until the cells are copied out, so it cannot change meanwhile.
// Any other sequence is snapshot into a list first.
PyRef items_of(PyObject* sequence) {
  if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) return hold(sequence);
  return sequence_snapshot(sequence);
}

// An exception fetched aside, to be raised later or dropped.
struct Fetched {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

// The rows of `table` taken into `rows`. A row that cannot be taken stops
// the taking; its exception is fetched into `failure`.
void take_rows(PyObject* table, ListRows& rows, Fetched& failure) {
  const Py_ssize_t n = ListRows::size_of(table);
  rows.rows.reserve(static_cast<size_t>(n));
  rows.cell_end.reserve(static_cast<size_t>(n));
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyRef items = items_of(ListRows::item_at(table, r));
    if (!items) {
      PyErr_Fetch(&failure.type, &failure.value, &failure.traceback);
      return;
    }
    const size_t width = static_cast<size_t>(ListRows::size_of(items.get()));
    rows.cell_end.push_back(rows.cell_begin(rows.rows.size()) + width);
    rows.rows.push_back(std::move(items));
  }
}

// The parts the rows are copied in: of about equal numbers of cells, a few
// per thread so that a thread that starts late still finds work, each of
// whole rows; one part for a table too small to split. `pages` gets the
// pages their tables ask for.
std::vector<ListPart> plan_parts(const ListRows& rows, const capsule::Runner& runner,
                                 capsule::CellTable::Pages& pages) {
  const size_t taken = rows.rows.size();
  const size_t cells = taken == 0 ? 0 : rows.cell_end.back();
  const bool split = runner.width > 1 && cells >= 2 * kPartCells;
  const size_t wanted = split ? std::min(cells / kPartCells, 4 * runner.width) : 1;
  std::vector<ListPart> parts;
  parts.reserve(wanted);
  for (size_t k = 0, first = 0; k < wanted && first < taken; ++k) {
    const size_t target = cells / wanted * (k + 1);
    size_t end =
        static_cast<size_t>(std::lower_bound(rows.cell_end.begin(), rows.cell_end.end(), target) -
                            rows.cell_end.begin());
    end = std::clamp(end + 1, first + 1, taken);
    if (k + 1 == wanted) end = taken;
    parts.push_back(ListPart{first, end, nullptr, {}});
    first = end;
  }
  pages = split ? capsule::CellTable::Pages::Plain : capsule::CellTable::Pages::Huge;
  return parts;
}

// The parts' tables joined in order: their tags are interned part after
// part, which gives the ids of one copy.
void join_parts(std::vector<ListPart>& parts, DataElems& out) {
  if (parts.size() == 1) {
    out.cells = std::move(parts[0].cells);
    return;
  }
  std::vector<capsule::CellTable> tables;
  tables.reserve(parts.size());
  for (ListPart& part : parts) tables.push_back(std::move(part.cells));
  out.cells = capsule::CellTable();
  out.cells.append_tables(tables, out.runner);
}

}  // namespace

bool from_py(PyObject* obj, DataElems& out) {
  PyRef table = items_of(obj);
  if (!table) return false;
  // The rows are taken first (a snapshot runs Python code); the cells are
  // then checked and copied in parts of whole rows, each into a table of
  // its own. A row that cannot be taken stops the taking, and its failure
  // is raised unless a cell of an earlier row is no PyDataElement: the
  // first fault in reading order wins.
  ListRows rows;
  Fetched failure;
  take_rows(table.get(), rows, failure);
  capsule::CellTable::Pages pages;
  std::vector<ListPart> parts = plan_parts(rows, out.runner, pages);
  out.runner(parts.size(), [&](size_t k) { parts[k].build(rows, pages); });
  for (const ListPart& part : parts) {
    if (part.bad == nullptr) continue;
    // Held while the dropped failure is released (that may run Python code).
    const PyRef bad = hold(part.bad);
    Py_XDECREF(failure.type);
    Py_XDECREF(failure.value);
    Py_XDECREF(failure.traceback);
    return refuse_type(bad.get(), "PyDataElement");
  }
  if (failure.type != nullptr) {
    PyErr_Restore(failure.type, failure.value, failure.traceback);
    return false;
  }
  join_parts(parts, out);
  return true;
}

PyObject* to_py(const PyTag& value) { return new_object(py_tag_class, value); }

PyObject* to_py(const PySpanTag& value) { return new_object(py_span_tag_class, value); }

namespace types {

models::Tag to_capsule_tag(const PyTag& tag) {
  models::Tag out;
  if (tag.meaning) {
    out.type = capsule::tag_type_field_from(*tag.meaning);
  } else {
    out.type = in_code_range(tag.tag_type) ? static_cast<models::TagTypeField>(tag.tag_type)
                                           : models::TagTypeField::String;
  }
  out.name = tag.name;
  out.value = tag.value;
  out.source = tag.source;
  out.hook_version = session::hook_version_text(
      {tag.hook_version_major, tag.hook_version_mid, tag.hook_version_minor});
  return out;
}

std::vector<models::Tag> to_capsule_tags(const std::vector<PyTag>& tags) {
  std::vector<models::Tag> out;
  out.reserve(tags.size());
  for (const auto& t : tags) out.push_back(to_capsule_tag(t));
  return out;
}

PyTag from_capsule_tag(const capsule::CapsuleTag& tag) {
  PyTag out = from_tag(tag);
  // The service coding is the position of the service type of that meaning.
  out.tag_type = static_cast<int32_t>(capsule::tag_type_field_from(tag.tag_type));
  out.role = TagRole::Capsule;
  return out;
}

std::vector<PyTag> from_capsule_tags(const std::vector<capsule::CapsuleTag>& tags) {
  std::vector<PyTag> out;
  out.reserve(tags.size());
  for (const auto& t : tags) out.push_back(from_capsule_tag(t));
  return out;
}

capsule::CapsuleTag to_tag(const PyTag& tag) {
  capsule::CapsuleTag out;
  out.name = tag.name;
  if (tag.meaning) {
    out.tag_type = *tag.meaning;
  } else {
    out.tag_type = in_code_range(tag.tag_type) ? static_cast<capsule::TagType>(tag.tag_type)
                                               : capsule::TagType::String;
  }
  out.value = tag.value;
  out.source = tag.source;
  out.hook_version = {tag.hook_version_major, tag.hook_version_mid, tag.hook_version_minor};
  return out;
}

PyTag from_tag(const capsule::CapsuleTag& tag) {
  PyTag out;
  out.name = tag.name;
  out.tag_type = static_cast<int32_t>(tag.tag_type);
  out.meaning = tag.tag_type;
  out.role = TagRole::Column;
  out.value = tag.value;
  out.source = tag.source;
  out.hook_version_major = tag.hook_version[0];
  out.hook_version_mid = tag.hook_version[1];
  out.hook_version_minor = tag.hook_version[2];
  return out;
}

std::vector<capsule::CapsuleTag> to_column_tags(const std::vector<PyTag>& tags) {
  std::vector<capsule::CapsuleTag> out;
  out.reserve(tags.size());
  for (const auto& t : tags) out.push_back(to_tag(t));
  return out;
}

std::vector<PyTag> from_column_tags(const std::vector<capsule::CapsuleTag>& tags) {
  std::vector<PyTag> out;
  out.reserve(tags.size());
  for (const auto& t : tags) out.push_back(from_tag(t));
  return out;
}

std::vector<capsule::Column> to_column_definition(std::vector<PyColumnDefinition> columns) {
  std::vector<capsule::Column> out;
  out.reserve(columns.size());
  for (auto& c : columns) {
    out.push_back(
        capsule::Column{std::move(c.name), to_column_tags(c.tags), c.skip_classification});
  }
  return out;
}

bool to_hashmap(PyObject* dict, std::map<std::string, std::string>& out) {
  std::map<std::string, std::string> result;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // Converting a str runs no Python code, so the dict cannot change while
  // it is walked; the entries are held all the same while they are read.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    PyRef k = hold(key), v = hold(value);
    std::string key_text, value_text;
    if (!from_py(k.get(), key_text) || !from_py(v.get(), value_text)) {
      return prefix_argument_error("read_parameters");
    }
    result.insert_or_assign(std::move(key_text), std::move(value_text));
  }
  out = std::move(result);
  return true;
}

tl::expected<void, PyWrapperError> check_row_widths(const capsule::CellTable& cells) {
  if (cells.rows() == 0) return {};
  const size_t width = cells.row_width(0);
  for (size_t r = 1; r < cells.rows(); ++r) {
    if (cells.row_width(r) != width) {
      return tl::make_unexpected(PyWrapperError(PyWrapperError::Kind::ColumnLengthInconsistency,
                                                "column length inconsistency"));
    }
  }
  return {};
}

namespace {

// A list per row of `cells`, holding make_cell(c) (a new reference, null on
// failure) for each of its cells.
template <class MakeCell>
PyObject* rows_of_cells(const capsule::CellTable& cells, const RowStep& between,
                        MakeCell make_cell) {
  PyRef list = steal(PyList_New(static_cast<Py_ssize_t>(cells.rows())));
  if (!list) return nullptr;
  for (size_t r = 0; r < cells.rows(); ++r) {
    if (between && !between(r)) return nullptr;
    PyRef row = steal(PyList_New(static_cast<Py_ssize_t>(cells.row_width(r))));
    if (!row) return nullptr;
    for (size_t c = cells.row_begin(r); c < cells.row_end(r); ++c) {
      PyObject* cell = make_cell(c);
      if (!cell) return nullptr;
      PyList_SetItem(row.get(), static_cast<Py_ssize_t>(c - cells.row_begin(r)), cell);
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  return list.release();
}

}  // namespace

PyObject* cells_as_bytes(const capsule::CellTable& cells, const RowStep& between) {
  return rows_of_cells(cells, between, [&](size_t c) {
    const auto data = cells.data(c);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                     static_cast<Py_ssize_t>(data.size()));
  });
}

PyObject* cells_span_tags(const capsule::CellTable& cells, const RowStep& between) {
  // Each distinct tag is converted once.
  std::vector<PyTag> tags;
  tags.reserve(cells.tags().size());
  for (const auto& t : cells.tags().tags()) tags.push_back(from_tag(t));
  return rows_of_cells(cells, between, [&](size_t c) -> PyObject* {
    const auto spans = cells.spans(c);
    PyRef cell = steal(PyList_New(static_cast<Py_ssize_t>(spans.size())));
    if (!cell) return nullptr;
    for (size_t k = 0; k < spans.size(); ++k) {
      PyObject* span = to_py(PySpanTag{tags[spans[k].tag], spans[k].start, spans[k].end});
      if (!span) return nullptr;
      PyList_SetItem(cell.get(), static_cast<Py_ssize_t>(k), span);
    }
    return cell.release();
  });
}

PyObject* get_data_as_bytes(const capsule::Bytes& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace types
}  // namespace virelantix::binding
