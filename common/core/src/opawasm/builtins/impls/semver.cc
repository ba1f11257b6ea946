/*
 * Parses semantic-version text with one cursor over a string_view and orders two parsed versions.
 * Parser::run reads major, a dot, minor, a dot and patch, then optional "-" and "+" identifier
 * lists, and fails unless the input is used up; each error names the part being read or the part
 * last read. order compares the numbers, then the pre-release and build lists through
 * segments_order, each with its own rule for all-digit segments. compare parses a, then b, so a's
 * error is reported first, and is_valid only checks that parsing succeeds.
 */
#include "opawasm/builtins/impls/semver.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/debug_str.h"
#include "base/try.h"

namespace virelantix::opawasm::builtins::impls::semver {
namespace internal {
namespace {

// The part being read; it names the part in error messages and makes only pre-release segments
// refuse leading zeros.
enum class Position { kMajor, kMinor, kPatch, kPre, kBuild };

const char* position_text(Position p) {
  switch (p) {
    case Position::kMajor:
      return "major version number";
    case Position::kMinor:
      return "minor version number";
    case Position::kPatch:
      return "patch version number";
    case Position::kPre:
      return "pre-release identifier";
    case Position::kBuild:
      return "build metadata";
  }
  return "";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Byte-wise ASCII checks, so any byte of a multi-byte UTF-8 character ends an identifier list.
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

class Parser {
 public:
  explicit Parser(std::string_view text) : rest_(text) {}

  Result<Version> run() {
    if (rest_.empty()) return fail("empty string, expected a semver version");
    Version v;
    VLX_ASSIGN_OR_RETURN(v.major, number(Position::kMajor));
    VLX_TRY(expect_dot(Position::kMajor));
    VLX_ASSIGN_OR_RETURN(v.minor, number(Position::kMinor));
    VLX_TRY(expect_dot(Position::kMinor));
    VLX_ASSIGN_OR_RETURN(v.patch, number(Position::kPatch));

    // current follows the last part consumed, so trailing input names it: "1.2.3 " fails "after
    // patch version number", "1.0.0-a b" after the pre-release identifier.
    Position current = Position::kPatch;
    if (!rest_.empty() && rest_.front() == '-') {
      rest_.remove_prefix(1);
      current = Position::kPre;
      VLX_ASSIGN_OR_RETURN(v.pre, identifiers(current));
    }
    if (!rest_.empty() && rest_.front() == '+') {
      rest_.remove_prefix(1);
      current = Position::kBuild;
      VLX_ASSIGN_OR_RETURN(v.build, identifiers(current));
    }
    if (!rest_.empty()) {
      return fail("unexpected character " + base::char_literal(rest_) + " after " +
                  position_text(current));
    }
    return v;
  }

 private:
  Result<uint64_t> number(Position pos) {
    uint64_t value = 0;
    size_t taken = 0;
    while (!rest_.empty() && is_digit(rest_.front())) {
      // Once a first digit leaves value at 0, any further digit fails, so "0" is accepted and "01"
      // and "00" are refused.
      if (taken > 0 && value == 0) {
        return fail(std::string("invalid leading zero in ") + position_text(pos));
      }
      const uint64_t digit = static_cast<uint64_t>(rest_.front() - '0');
      // Guarantees value * 10 + digit <= UINT64_MAX without overflowing. Example: for
      // "18446744073709551616" the value before the last digit is 1844674407370955161, above
      // (UINT64_MAX - 6) / 10 = 1844674407370955160, so it fails; with a final "5" the limit is
      // 1844674407370955161 and it passes.
      if (value > (UINT64_MAX - digit) / 10) {
        return fail(std::string("value of ") + position_text(pos) + " exceeds UINT64_MAX");
      }
      value = value * 10 + digit;
      ++taken;
      rest_.remove_prefix(1);
    }
    // No digit read: the message depends on whether the input ended or a foreign character stands
    // here.
    if (taken == 0) {
      if (rest_.empty()) {
        return fail(std::string("unexpected end of input while parsing ") + position_text(pos));
      }
      return fail("unexpected character " + base::char_literal(rest_) + " while parsing " +
                  position_text(pos));
    }
    return value;
  }

  Result<void> expect_dot(Position after) {
    if (rest_.empty()) {
      return fail(std::string("unexpected end of input while parsing ") + position_text(after));
    }
    if (rest_.front() != '.') {
      return fail("unexpected character " + base::char_literal(rest_) + " after " +
                  position_text(after));
    }
    rest_.remove_prefix(1);
    return {};
  }

  // Reads dot-separated segments up to the first byte that is neither a
  // segment character nor "."; segments are checked left to right.
  Result<std::string> identifiers(Position pos) {
    // The scan stops at "+" or any other byte, so "1.0.0-+b" and a pre-release starting with a
    // non-ASCII byte give an empty list and the empty-segment message.
    size_t end = 0;
    while (end < rest_.size() && (is_ident_char(rest_[end]) || rest_[end] == '.')) ++end;
    const std::string_view list = rest_.substr(0, end);
    size_t start = 0;
    while (true) {
      const size_t dot = list.find('.', start);
      const std::string_view seg =
          list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (seg.empty()) {
        return fail(std::string("empty identifier segment in ") + position_text(pos));
      }
      if (pos == Position::kPre && seg.size() > 1 && seg.front() == '0' && all_digits(seg)) {
        return fail(std::string("invalid leading zero in ") + position_text(pos));
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // rest_ advances only after every segment passed, and run then rejects whatever byte stopped
    // the scan.
    rest_.remove_prefix(end);
    return std::string(list);
  }

  std::string_view rest_;
};

// Turns a compare() result of any size into -1, 0 or 1.
int sign(int v) { return (v > 0) - (v < 0); }

// All-digit segments of pre-releases have no leading zeros, so the shorter is
// the smaller number, and equal lengths compare as text.
int numeric_order(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Works on digit text, so pre-release numbers longer than any uint64 still order correctly.
  return sign(a.compare(b));
}

// Build metadata numbers may carry leading zeros: compare by value first, and
// at equal value the text with fewer zeros (the shorter one) first.
int build_numeric_order(std::string_view a, std::string_view b) {
  // Strips leading zeros; an all-zero segment becomes empty, since find_first_not_of returns npos
  // and min clamps it to size. Example: "0" and "00" both strip to "", so they tie by value and
  // "0", the shorter text, comes first.
  const std::string_view va = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view vb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (int by_value = numeric_order(va, vb); by_value != 0) return by_value;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// Pairwise comparison of dot-separated segments; a list that runs out first is
// the smaller. An all-digit segment orders before one with a letter or "-".
int segments_order(std::string_view a, std::string_view b,
                   int (*numeric)(std::string_view, std::string_view)) {
  size_t ia = 0;
  size_t ib = 0;
  while (true) {
    // An index past size() means the list is used up; ia becomes size()+1 only after its last
    // segment. Example: "a.1" against "a": after the equal "a", ib = 2 > 1 while ia = 2 <= 3, so b
    // is the smaller and the result is 1.
    const bool a_done = ia > a.size();
    const bool b_done = ib > b.size();
    if (a_done || b_done) return a_done == b_done ? 0 : (a_done ? -1 : 1);
    const size_t ea = std::min(a.find('.', ia), a.size());
    const size_t eb = std::min(b.find('.', ib), b.size());
    const std::string_view sa = a.substr(ia, ea - ia);
    const std::string_view sb = b.substr(ib, eb - ib);
    const bool na = all_digits(sa);
    const bool nb = all_digits(sb);
    int c;
    if (na && nb) {
      c = numeric(sa, sb);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      // Two non-numeric segments compare as bytes, so "-" orders before "0a" and "A" before "a".
      c = sign(sa.compare(sb));
    }
    if (c != 0) return c;
    ia = ea + 1;
    ib = eb + 1;
  }
}

}  // namespace

Result<Version> parse(std::string_view text) { return Parser(text).run(); }

int order(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release orders after one with it, so 1.0.0 follows 1.0.0-rc.1 even
  // when the latter carries build metadata.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (!a.pre.empty()) {
    if (int c = segments_order(a.pre, b.pre, numeric_order); c != 0) return c;
  }
  // The reverse rule for build metadata: the version without it comes first, so only identical
  // texts compare equal.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  if (a.build.empty()) return 0;
  return segments_order(a.build, b.build, build_numeric_order);
}

}  // namespace internal

Result<int8_t> compare(std::string a, std::string b) {
  VLX_ASSIGN_OR_RETURN(auto va, internal::parse(a));
  VLX_ASSIGN_OR_RETURN(auto vb, internal::parse(b));
  return static_cast<int8_t>(internal::order(va, vb));
}

// The parse error message is dropped; only success counts.
bool is_valid(std::string vsn) { return internal::parse(vsn).has_value(); }

}  // namespace virelantix::opawasm::builtins::impls::semver
