/*
 * Maps each TagTypeField to its JSON text and its debug name by indexing two parallel tables with
 * the enumerator's position, so both tables must follow the enum's declaration order. Writing
 * emits the JSON text, and reading passes the same texts to json::read_enum.
 */
#include "models/tag_type_field.h"

#include <array>

#include "models/json_io.h"

namespace virelantix::models {
namespace {

constexpr std::array<std::string_view, 5> kTexts = {"string", "number", "boolean", "date", "unary"};
constexpr std::array<std::string_view, 5> kNames = {"String", "Number", "Boolean", "Date", "Unary"};

}  // namespace

std::string_view json_text(TagTypeField value) { return kTexts[static_cast<std::size_t>(value)]; }

std::string_view debug_form(TagTypeField value) { return kNames[static_cast<std::size_t>(value)]; }

void write_json(JsonWriter& w, TagTypeField value) { w.string(json_text(value)); }

json::Read read_json(json::In& in, TagTypeField& out) {
  return json::read_enum(in, {kTexts.begin(), kTexts.end()}, out);
}

}  // namespace virelantix::models
