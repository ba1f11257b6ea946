#pragma once

// The value classes (PyTag, PyColumnDefinition, PySpanTag, PyDataElement)
// and the conversions between them and the engine's records.
//
// A PyTag's tag_type is one signed 32-bit code read in two codings, chosen by
// the tag's role:
//
//   code   capsule tag (service coding)   column/span tag (capsule model)
//   0      "string"                       TagType::Unary
//   1      "number"                       TagType::String
//   2      "boolean"                      TagType::Number
//   3      "date"                         TagType::Boolean
//   4      "unary"                        TagType::Date
//   other  "string"                       TagType::String
//
// Only the codes 0..4 are taken (any other is refused with ValueError); back
// to a PyTag they are the same tables read the other way.
//
// The module's TagType enum (an enum.Enum, values the service's type texts
// "unary", "string", "number", "boolean", "date") names a type, not a code:
// a tag whose tag_type was given as a member keeps that meaning in every
// role, and its tag_type reads back as that member. Its members are not
// ints on purpose: an int member would equal a code that means another type
// in one of the two roles.
//
// A tag that a read returns knows its role: its tag_type reads back as the
// code of that role (what a caller of plain ints compares with), and it
// also holds the member that code means. So it compares equal to the tag
// that was written, whether that one was given the member or the code of
// the same role (same_value).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "capsule/cells.h"
#include "capsule/common.h"
#include "capsule/parallel.h"
#include "classes.h"
#include "errors.h"
#include "models/tag.h"
#include "py.h"

namespace virelantix::binding {

// ---- the records the value classes hold, field for field.

// The role whose coding gave a tag read back its code.
enum class TagRole : uint8_t { None, Capsule, Column };

struct PyTag {
  std::string name;
  // The code: as given, or read back in `role`'s coding. For a tag given a
  // member it is the member's position and means nothing.
  int32_t tag_type = 0;
  // The type in every role: the member a tag was given, or the type that a
  // tag read back has.
  std::optional<capsule::TagType> meaning;
  // Set on a tag read back (with `meaning`): tag_type then reads back as the
  // code, not as the member.
  TagRole role = TagRole::None;
  std::string value;
  std::string source;
  int32_t hook_version_major = 0;
  int32_t hook_version_mid = 0;
  int32_t hook_version_minor = 0;

  // Field by field: the same record (for the write's tag interning).
  bool operator==(const PyTag&) const = default;
};

// Equality as Python sees it: the same fields and the same type, which is
// the same member when both know their type (a tag given a member, a tag
// read back), else the same code when both have one (given as an int, read
// back). A tag given a member never equals one given only a code, whose
// meaning depends on a role it does not know.
bool same_value(const PyTag& a, const PyTag& b);

struct PyColumnDefinition {
  std::string name;
  std::vector<PyTag> tags;
  bool skip_classification = false;
};

struct PySpanTag {
  PyTag tag;
  uint64_t start = 0;  // inclusive
  uint64_t end = 0;    // exclusive
};

struct PyDataElement {
  capsule::Bytes data;
  std::vector<PySpanTag> span_tags;
};

extern ClassDef py_tag_class;
extern ClassDef py_column_definition_class;
extern ClassDef py_span_tag_class;
extern ClassDef py_data_element_class;

// Creates the TagType enum into `state`, sets it on `module` and appends its
// name to `all`. False with the exception set.
bool add_tag_type_enum(PyObject* module, ModuleState& state, PyObject* all);

// Parameter kind of tag_type: a TagType member (sets `meaning`) or a signed
// 32-bit code (clears it).
bool tag_type_from_py(PyObject* obj, PyTag& out);

// Parameter kind "list of list of PyDataElement", converted straight into
// contiguous cells (no PyDataElement copied on the way); the refusals are
// those of the nested list form. A large table is copied on `runner`, set
// before the conversion: parts of its rows side by side, then joined. The
// cells and their tag ids are those of a copy on one thread.
struct DataElems {
  capsule::Runner runner;
  capsule::CellTable cells;
};
bool from_py(PyObject* obj, DataElems& out);

// Parameter kind "one of the binding's classes": an instance, copied.
bool from_py(PyObject* obj, PyTag& out);
bool from_py(PyObject* obj, PyColumnDefinition& out);
bool from_py(PyObject* obj, PySpanTag& out);
bool from_py(PyObject* obj, PyDataElement& out);

// A new Python object holding a copy of the record.
PyObject* to_py(const PyTag& value);
PyObject* to_py(const PySpanTag& value);

namespace types {

models::Tag to_capsule_tag(const PyTag& tag);
std::vector<models::Tag> to_capsule_tags(const std::vector<PyTag>& tags);
PyTag from_capsule_tag(const capsule::CapsuleTag& tag);
std::vector<PyTag> from_capsule_tags(const std::vector<capsule::CapsuleTag>& tags);

capsule::CapsuleTag to_tag(const PyTag& tag);
PyTag from_tag(const capsule::CapsuleTag& tag);
std::vector<capsule::CapsuleTag> to_column_tags(const std::vector<PyTag>& tags);
std::vector<PyTag> from_column_tags(const std::vector<capsule::CapsuleTag>& tags);

// The records are the call's own converted arguments, so their bytes are
// moved rather than copied again.
std::vector<capsule::Column> to_column_definition(std::vector<PyColumnDefinition> columns);

// The read parameters, a dict of str to str, as a map; false with the
// Python exception of the first key or value that is not a str, naming the
// argument read_parameters (args.h prefix_argument_error).
bool to_hashmap(PyObject* dict, std::map<std::string, std::string>& out);

// Fails with ColumnLengthInconsistency "column length inconsistency" when a
// row's length differs from the first row's.
tl::expected<void, PyWrapperError> check_row_widths(const capsule::CellTable& cells);

// A new bytes object.
PyObject* get_data_as_bytes(const capsule::Bytes& bytes);
// The rows of `cells` as lists of bytes objects, and their span tags as
// lists (rows) of lists (cells) of PySpanTag. `between(r)`, when given, is
// asked before row r is built; false (with an exception set) stops the
// build, which then returns nullptr.
using RowStep = std::function<bool(size_t)>;
PyObject* cells_as_bytes(const capsule::CellTable& cells, const RowStep& between = {});
PyObject* cells_span_tags(const capsule::CellTable& cells, const RowStep& between = {});

}  // namespace types
}  // namespace virelantix::binding
