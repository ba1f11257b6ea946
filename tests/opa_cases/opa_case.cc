/*
 * Loads conformance cases from a JSON file and judges an evaluation's outcome against each one.
 * load_case_file parses the file with the runtime's own JSON reader and hands each element to
 * read_case, which decodes the base64 module and requires exactly one expectation. judge takes
 * either a result or the chain of error messages, outermost first, and returns a Verdict whose
 * Cause names the failure. cause_name gives that Cause's text, and expected_limit picks out the
 * causes that come from built-ins the host lacks.
 */
#include "opa_case.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "opawasm/builtins/json_io.h"

namespace virelantix::opa_cases {
namespace {

using nlohmann::json;

tl::unexpected<std::string> problem(std::string text) { return tl::unexpected(std::move(text)); }

bool base64_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '+' || ch == '/';
}

tl::expected<OpaCase, std::string> read_case(const json& j) {
  if (!j.is_object()) return problem("case is not an object");
  OpaCase c;
  // An absent key passes unless required, and leaves the out string unchanged; a present key that
  // is not a string fails.
  auto text = [&](const char* key, std::string& out, bool required) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("note", c.note, true)) return problem("case without a text \"note\"");
  if (!text("query", c.query, false)) return problem(c.note + ": \"query\" is not a text");
  std::string wasm;
  if (!text("wasm", wasm, true)) return problem(c.note + ": no \"wasm\" module");
  auto bytes = decode_base64(wasm);
  if (!bytes) return problem(c.note + ": \"wasm\": " + bytes.error());
  c.wasm = std::move(*bytes);
  // A null "data" counts as absent, but "input" is kept whatever its value, null included.
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) c.data = *it;
  if (auto it = j.find("input"); it != j.end()) c.input = *it;
  // A non-boolean "skip" or "sort_bindings" is ignored rather than refused.
  if (auto it = j.find("skip"); it != j.end() && it->is_boolean()) c.skip = it->get<bool>();
  // The result is discarded, so a non-text "skip_reason" leaves the field empty without failing
  // the case.
  text("skip_reason", c.skip_reason, false);
  if (auto it = j.find("sort_bindings"); it != j.end() && it->is_boolean())
    c.sort_bindings = it->get<bool>();

  // Each of the three keys found adds one; for example, a case with both "want_result" and
  // "want_error" reports "2 expectations".
  int expectations = 0;
  if (auto it = j.find("want_result"); it != j.end()) {
    if (!it->is_array()) return problem(c.note + ": \"want_result\" is not an array");
    c.want_result = *it;
    ++expectations;
  }
  if (auto it = j.find("want_defined"); it != j.end()) {
    if (!it->is_boolean()) return problem(c.note + ": \"want_defined\" is not a boolean");
    c.want_defined = it->get<bool>();
    ++expectations;
  }
  if (auto it = j.find("want_error"); it != j.end()) {
    if (!it->is_string()) return problem(c.note + ": \"want_error\" is not a text");
    c.want_error = it->get<std::string>();
    ++expectations;
  }
  if (expectations != 1)
    return problem(c.note + ": " + std::to_string(expectations) +
                   " expectations, want exactly one");
  return c;
}

// Matches on substrings, so an expected error text may be any fragment of any message in the
// chain.
bool any_contains(const std::vector<std::string>& messages, std::string_view text) {
  for (const auto& m : messages)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// One line per failure: the messages from the outermost down, each cut
// before the runtime's native stack dump, with line breaks folded.
std::string joined(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += ": ";
    std::string_view text = m;
    if (auto cut = text.find("\nStack backtrace:"); cut != std::string_view::npos)
      text = text.substr(0, cut);
    bool space = false;
    for (char ch : text) {
      bool blank = ch == '\n' || ch == '\r' || ch == '\t' || ch == ' ';
      if (blank) {
        space = true;
        continue;
      }
      // A run of blanks becomes one space, and none is added after the ": " separator: {"x", "
      // y\nz"} gives "x: y z".
      if (space && !out.empty() && out.back() != ' ') out += ' ';
      space = false;
      out += ch;
    }
  }
  return out;
}

}  // namespace

tl::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return problem("base64 length is not a multiple of 4");
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < text.size(); ++i)
    if (!base64_char(text[i])) return problem("invalid base64 character at " + std::to_string(i));
  // Three bytes per four characters; EVP_DecodeBlock also writes the padded positions as bytes, so
  // pad is taken off its count afterwards. For example, "QQ==" yields n = 3 and pad = 2, which
  // leaves one byte.
  std::vector<uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  // EVP_DecodeBlock takes an int length; generator files hold modules of a
  // few hundred kilobytes, far below that.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return problem("base64 text too long");
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return problem("invalid base64");
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

tl::expected<std::vector<OpaCase>, std::string> load_case_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return problem(path + ": cannot be read");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Read as the runtime reads a policy's result, so that integers beyond 64
  // bits compare digit for digit.
  auto parsed = virelantix::opawasm::builtins::json_io::parse(text);
  if (!parsed) return problem(path + ": not JSON: " + parsed.error().message());
  json doc = std::move(*parsed);
  auto it = doc.find("cases");
  if (!doc.is_object() || it == doc.end() || !it->is_array())
    return problem(path + ": no \"cases\" array");
  // With no '/' in the path, npos + 1 wraps to 0 and the whole path is kept.
  std::string file = path.substr(path.find_last_of('/') + 1);
  std::vector<OpaCase> out;
  for (const auto& j : *it) {
    auto c = read_case(j);
    // The first bad case fails the whole file, and its error text carries the path.
    if (!c) return problem(path + ": " + c.error());
    c->file = file;
    out.push_back(std::move(*c));
  }
  return out;
}

namespace {

// The result set with every array value of every binding object sorted.
json sorted_bindings(json set) {
  // Only arrays that are direct values of a binding object are sorted, using nlohmann's ordering;
  // deeper arrays keep their order.
  if (!set.is_array()) return set;
  for (auto& bindings : set) {
    if (!bindings.is_object()) continue;
    for (auto& [name, value] : bindings.items())
      if (value.is_array()) std::sort(value.begin(), value.end());
  }
  return set;
}

// Raw numbers with their digits.
std::string text_of(const json& j) {
  auto text = virelantix::opawasm::builtins::json_io::dump(j);
  // When the dump fails, its error message stands in the text.
  return text ? *text : text.error().message();
}

}  // namespace

bool same_result_set(const json& want, const json& got) {
  if (!want.is_array() || !got.is_array() || want.size() != got.size()) return false;
  // Greedy multiset match: each wanted element claims the first unused equal element, so
  // duplicates must occur equally often on both sides, in any order.
  std::vector<bool> used(got.size(), false);
  for (const auto& w : want) {
    bool found = false;
    for (size_t i = 0; i < got.size() && !found; ++i) {
      if (!used[i] && got[i] == w) used[i] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

std::string_view cause_name(Cause cause) {
  switch (cause) {
    case Cause::kNone:
      return "passed";
    case Cause::kUnknownBuiltin:
      return "built-in not offered by the host (unknown builtin)";
    case Cause::kNotImplemented:
      return "built-in not implemented";
    case Cause::kWrongResult:
      return "wrong result";
    case Cause::kWrongError:
      return "wrong error";
    case Cause::kUnexpectedError:
      return "unexpected error";
    case Cause::kNoError:
      return "no error where one was expected";
  }
  return "?";
}

bool expected_limit(Cause cause) {
  return cause == Cause::kUnknownBuiltin || cause == Cause::kNotImplemented;
}

Verdict judge(const OpaCase& c, const std::optional<json>& result,
              const std::vector<std::string>& error) {
  // The checks go in a fixed order: the wanted error first, then an exact "unknown builtin"
  // message, then any "not implemented" text, and only then wrong or unexpected error.
  if (!result) {
    if (c.want_error && any_contains(error, *c.want_error)) return {};
    for (const auto& m : error)
      if (m == "unknown builtin") return {Cause::kUnknownBuiltin, joined(error)};
    if (any_contains(error, "not implemented")) return {Cause::kNotImplemented, joined(error)};
    if (c.want_error)
      return {Cause::kWrongError,
              "want error containing \"" + *c.want_error + "\", got: " + joined(error)};
    return {Cause::kUnexpectedError, joined(error)};
  }
  if (c.want_error)
    return {Cause::kNoError, "want error \"" + *c.want_error + "\", got " + text_of(*result)};
  if (c.want_defined) {
    // Defined means a non-empty array; a non-array result fails even when an undefined result is
    // wanted.
    bool defined = result->is_array() && !result->empty();
    if (defined == *c.want_defined && result->is_array()) return {};
    return {Cause::kWrongResult,
            std::string(*c.want_defined ? "want a defined" : "want an undefined") +
                " result, got " + text_of(*result)};
  }
  // The sorted comparison is tried first; if it fails, the plain comparison below still gets its
  // chance.
  if (c.want_result && c.sort_bindings &&
      same_result_set(sorted_bindings(*c.want_result), sorted_bindings(*result)))
    return {};
  if (c.want_result && same_result_set(*c.want_result, *result)) return {};
  // "?" appears only when the case has none of the three expectations.
  return {Cause::kWrongResult, "want " +
                                   (c.want_result ? text_of(*c.want_result) : std::string("?")) +
                                   ", got " + text_of(*result)};
}

}  // namespace virelantix::opa_cases
