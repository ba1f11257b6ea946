#pragma once

// One test case of the policy compiler's own WebAssembly suite, as written by
// its generator (one JSON file per asset file):
//   {"cases": [{"note": text, "query": text, "wasm": base64 module,
//               "data": object?, "input": any?,
//               "want_result": [bindings, ...] | "want_defined": bool |
//               "want_error": text, "skip": bool?, "skip_reason": text?,
//               "sort_bindings": bool?}]}
// and the verdict on one evaluation of it. The verdict follows the suite's
// own runner: result sets compare as unordered lists of binding objects
// (with "sort_bindings", a binding's array value compares as a set), a
// defined result is a non-empty result set, and an expected error matches
// when its text occurs in the error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace virelantix::opa_cases {

struct OpaCase {
  std::string file;  // the generator's output file the case came from
  std::string note;
  std::string query;
  std::vector<uint8_t> wasm;
  std::optional<nlohmann::json> data;
  std::optional<nlohmann::json> input;
  std::optional<nlohmann::json> want_result;  // a JSON array of objects
  std::optional<bool> want_defined;
  std::optional<std::string> want_error;
  bool skip = false;
  std::string skip_reason;
  // The binding values that are arrays hold a set's members in no fixed
  // order: they compare as sorted.
  bool sort_bindings = false;
};

// Reads every case of one generator file. Fails with the file name and the
// first problem found; a case with not exactly one expectation is a problem.
tl::expected<std::vector<OpaCase>, std::string> load_case_file(const std::string& path);

// Strict standard base64 (padding required, no whitespace).
tl::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text);

// Why a case did not pass. Cases whose cause is a built-in the host does not
// offer are expected failures; everything else points at the host.
enum class Cause {
  kNone,             // passed
  kUnknownBuiltin,   // the module declares a name outside the host's table
  kNotImplemented,   // the evaluation reached a declared but unimplemented built-in
  kWrongResult,      // evaluated, but the result differs from the expectation
  kWrongError,       // failed, but not with the expected error
  kUnexpectedError,  // failed where a result was expected
  kNoError,          // evaluated where an error was expected
};

std::string_view cause_name(Cause cause);

// True for causes that come from the host's built-in table rather than from
// the runtime itself.
bool expected_limit(Cause cause);

struct Verdict {
  Cause cause = Cause::kNone;
  std::string detail;  // what was wanted and what came out
  bool passed() const { return cause == Cause::kNone; }
};

// `result` is the evaluation's result set; `error` is the failure's messages
// from the outermost down (empty when the evaluation succeeded).
Verdict judge(const OpaCase& c, const std::optional<nlohmann::json>& result,
              const std::vector<std::string>& error);

// Equality of result sets regardless of the order of their elements.
bool same_result_set(const nlohmann::json& want, const nlohmann::json& got);

}  // namespace virelantix::opa_cases
