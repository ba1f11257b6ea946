/*
 * Implements the urlquery builtins. decode percent-decodes a text and refuses a result that is not
 * UTF-8. decode_object splits a form-encoded query at "&" and "=" and decodes names and values
 * leniently. encode and encode_object pass the serialising to the base form-urlencoded helpers.
 * OneOrMany and QueryObject read encode_object's argument from JSON and fail when a value is
 * neither a string nor an array of strings.
 */
#include "opawasm/builtins/impls/urlquery.h"

#include <string_view>

#include "base/form_urlencoded.h"
#include "base/number_text.h"
#include "base/try.h"
#include "base/utf8.h"

namespace virelantix::opawasm::builtins::impls::urlquery {
namespace {

// Used both for a non-text array element and for a value of any other type.
constexpr const char* kNoVariant = "data did not match any variant of untagged enum OneOrMany";

// "%" followed by two hexadecimal digits becomes the byte they denote; every
// other byte, a "%" without two digits after it included, is copied.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The escape needs two more bytes: "%41" becomes "A", while "%zz" and a trailing "%4" are
    // copied unchanged.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = base::hex_digit_value(static_cast<unsigned char>(in[i + 1]));
      const int lo = base::hex_digit_value(static_cast<unsigned char>(in[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// Pluses become spaces before percent-decoding, so "a+b" gives "a b" but "%2B" still gives "+".
std::string decode_form_component(std::string_view in) {
  std::string plus_as_space(in);
  for (char& c : plus_as_space)
    if (c == '+') c = ' ';
  return base::utf8::lossy(percent_decode(plus_as_space));
}

}  // namespace

Result<OneOrMany> OneOrMany::from_json(const nlohmann::json& j) {
  if (j.is_string()) return OneOrMany{j.get<std::string>()};
  if (j.is_array()) {
    std::vector<std::string> many;
    many.reserve(j.size());
    for (const auto& element : j) {
      if (!element.is_string()) return fail(kNoVariant);
      many.push_back(element.get<std::string>());
    }
    return OneOrMany{std::move(many)};
  }
  return fail(kNoVariant);
}

Result<QueryObject> QueryObject::from_json(const nlohmann::json& j) {
  if (!j.is_object()) return fail("invalid type: expected a map");
  QueryObject out;
  for (const auto& [name, value] : j.items()) {
    VLX_ASSIGN_OR_RETURN(auto member, OneOrMany::from_json(value));
    out.entries.insert_or_assign(name, std::move(member));
  }
  return out;
}

Result<std::string> decode(std::string x) {
  // A text without "%" is returned without any UTF-8 check.
  if (x.find('%') == std::string::npos) return x;
  std::string decoded = percent_decode(x);
  const base::utf8::Check check = base::utf8::check(decoded);
  if (!check.ok) return fail(base::utf8::error_text(check));
  return decoded;
}

std::map<std::string, std::vector<std::string>> decode_object(std::string x) {
  std::map<std::string, std::vector<std::string>> out;
  std::string_view rest = x;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty fields, as in "a&&b", are skipped; a field without "=" gets an empty value, and
    // repeated names gather their values in order: "a=1&a=2&b" gives a: ["1","2"] and b: [""].
    if (field.empty()) continue;
    const std::size_t eq = field.find('=');
    const std::string_view name = field.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    out[decode_form_component(name)].push_back(decode_form_component(value));
  }
  return out;
}

std::string encode(std::string x) { return base::form_urlencode(x); }

std::string encode_object(QueryObject x) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Each listed text becomes its own pair under the same name; x is taken by value, so its texts
  // are moved out rather than copied.
  for (auto& [name, value] : x.entries) {
    if (auto* one = std::get_if<std::string>(&value.value)) {
      pairs.emplace_back(name, std::move(*one));
    } else {
      for (std::string& text : std::get<std::vector<std::string>>(value.value))
        pairs.emplace_back(name, std::move(text));
    }
  }
  return base::form_urlencode_pairs(pairs);
}

}  // namespace virelantix::opawasm::builtins::impls::urlquery
