// Conversions between the service's tag records and the capsule model's.

#include "base/try.h"
#include "capsule/common.h"
#include "models/tag.h"
#include "models/tag_set_span_tags_inner.h"
#include "models/tag_type_field.h"

namespace virelantix::capsule {

// ---------------------------------------------------------------- tag types

TagType tag_type_from(models::TagTypeField field) {
  // Maps by meaning, not by number: the tests pin TagType::Unary at 0 and Date at 4, and the
  // mapping must not rest on those values.
  switch (field) {
    case models::TagTypeField::String:
      return TagType::String;
    case models::TagTypeField::Number:
      return TagType::Number;
    case models::TagTypeField::Boolean:
      return TagType::Boolean;
    case models::TagTypeField::Date:
      return TagType::Date;
    case models::TagTypeField::Unary:
      return TagType::Unary;
  }
  // Reached only for a value outside the named enumerators; such a value becomes Unary.
  return TagType::Unary;
}

models::TagTypeField tag_type_field_from(TagType type) {
  switch (type) {
    case TagType::String:
      return models::TagTypeField::String;
    case TagType::Number:
      return models::TagTypeField::Number;
    case TagType::Boolean:
      return models::TagTypeField::Boolean;
    case TagType::Date:
      return models::TagTypeField::Date;
    case TagType::Unary:
      return models::TagTypeField::Unary;
  }
  // As above, an unnamed TagType value maps to Unary.
  return models::TagTypeField::Unary;
}

// ---------------------------------------------------------------- conversions

namespace {

// Accepts one optional sign followed by digits only. A bare sign, an empty part, spaces and any
// other character all fail.
bool parse_i32(std::string_view part, int32_t& out) {
  bool negative = false;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    negative = part[0] == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return false;
  int64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Stopping once the magnitude passes 2^31 keeps v from overflowing int64 on long inputs such
    // as twenty digits. 2^31 itself is let through so "-2147483648" can pass; the range check
    // below then refuses "+2147483648".
    if (v > int64_t{1} << 31) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

tl::expected<HookVersion, std::string> convert_to_tuple(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    // With npos as the length, substr takes the rest of the text; an empty input yields one empty
    // part and so fails the count of three.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return tl::make_unexpected(std::string("Input string does not contain exactly three parts"));
  }
  HookVersion v{};
  for (size_t i = 0; i < 3; ++i) {
    if (!parse_i32(parts[i], v[i])) {
      return tl::make_unexpected(std::string("Failed to parse one or more parts into an integer"));
    }
  }
  return v;
}

// A tag with no hook version is refused outright. An unparsable version fails with
// convert_to_tuple's message, passed through unchanged.
tl::expected<CapsuleTag, std::string> CapsuleTag::from_tag(const models::Tag& tag) {
  if (!tag.hook_version) return tl::make_unexpected(std::string("tag has no hook version"));
  VLX_ASSIGN_OR_RETURN(auto version, convert_to_tuple(*tag.hook_version));
  return CapsuleTag{tag.name, tag_type_from(tag.type), tag.value, tag.source, version};
}

tl::expected<std::vector<SpanTag>, std::string> SpanTag::from_api_span_inner(
    const models::TagSetSpanTagsInner& inner) {
  std::vector<SpanTag> out;
  out.reserve(inner.tags.size());
  for (const auto& tag : inner.tags) {
    // The first tag that fails aborts the whole span, and tags already converted are dropped.
    VLX_ASSIGN_OR_RETURN(auto converted, CapsuleTag::from_tag(tag));
    // Every tag of the inner record gets the same start and end. The service's values are cast,
    // not checked, so a start of -1 becomes UINT64_MAX.
    out.push_back(SpanTag{std::move(converted), static_cast<uint64_t>(inner.start),
                          static_cast<uint64_t>(inner.end)});
  }
  return out;
}

}  // namespace virelantix::capsule
