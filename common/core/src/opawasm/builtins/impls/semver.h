#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::semver {

// "semver.compare": -1, 0 or 1 as `a` orders before, equal to or after `b`.
// Order: major, minor, patch numerically; then pre-release (a release after
// its pre-releases); then build metadata (absent first), so only identical
// texts compare equal. Fails with the parser's message for `a`, then for `b`.
Result<int8_t> compare(std::string a, std::string b);

// "semver.is_valid": whether `vsn` is a version under the strict grammar.
bool is_valid(std::string vsn);

namespace internal {

// A parsed version. Pre-release and build metadata keep their text (dot-joined
// identifiers), empty when absent.
struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;
};

// The strict grammar over the whole text:
//   major "." minor "." patch ["-" ids] ["+" ids]
// numbers without leading zeros (0 itself allowed), at most 2^64 - 1; ids are
// non-empty runs of [0-9A-Za-z-] joined by "."; all-digit pre-release ids
// have no leading zero. Nothing is trimmed.
Result<Version> parse(std::string_view text);

// Three-way order of two parsed versions: negative, zero or positive.
int order(const Version& a, const Version& b);

}  // namespace internal
}  // namespace virelantix::opawasm::builtins::impls::semver
