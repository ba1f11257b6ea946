// "regex.globs_match": whether two globs share a non-empty match, decided by
// OPA's intersection rule, step for step, so that its answers (including
// those of its shortcuts) are OPA's.
//
// A glob is read into tokens: a character, "." or a class "[...]", each with
// an optional flag "+" or "*". Runs of equal flagged tokens are merged ("a*a+"
// is "a+"). The rule then trims equal unflagged tokens from both ends, and
// walks both token lists: unflagged tokens must match pairwise, and a flagged
// token either takes tokens of the other glob or hands over to the next one.
//
// The rule is a recursion over the suffixes of the two token lists. Its
// answer for a pair of suffixes never changes, so each is computed once
// (memoised), and the work is bounded: each recursion level uses up a flagged
// token, so at most kMaxFlags of them keep the depth small, and a call stops
// with an error after kMaxSteps steps (token comparisons and recursive
// steps).

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/try.h"
#include "opawasm/builtins/impls/regex.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls::regex {
namespace {

constexpr size_t kMaxFlags = 256;
constexpr uint64_t kMaxSteps = uint64_t{1} << 24;

// In the order the rule compares kinds in.
enum class Kind : uint8_t { kChar, kDot, kSet };
enum class Flag : uint8_t { kNone, kPlus, kStar };

struct Token {
  Kind kind = Kind::kChar;
  Flag flag = Flag::kNone;
  char32_t ch = 0;
  // A class as sorted, disjoint, non-adjacent closed ranges.
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool contains(char32_t c) const {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](char32_t v, const auto& r) { return v < r.first; });
    return it != ranges.begin() && std::prev(it)->second >= c;
  }
};

bool overlap(const Token& a, const Token& b) {
  size_t i = 0, j = 0;
  while (i < a.ranges.size() && j < b.ranges.size()) {
    if (a.ranges[i].second < b.ranges[j].first) {
      ++i;
    } else if (b.ranges[j].second < a.ranges[i].first) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}

// Whether some character matches both tokens, flags aside. A class that
// holds nothing still matches ".", as in OPA.
bool match(const Token& x, const Token& y) {
  const Token& a = x.kind <= y.kind ? x : y;
  const Token& b = x.kind <= y.kind ? y : x;
  switch (a.kind) {
    case Kind::kChar:
      if (b.kind == Kind::kChar) return a.ch == b.ch;
      if (b.kind == Kind::kDot) return true;
      return b.contains(a.ch);
    case Kind::kDot:
      return true;
    case Kind::kSet:
      return overlap(a, b);
  }
  return false;
}

// Same token, flags aside.
bool same(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Kind::kChar) return a.ch == b.ch;
  if (a.kind == Kind::kSet) return a.ranges == b.ranges;
  return true;
}

void normalise(std::vector<std::pair<char32_t, char32_t>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<char32_t, char32_t>> out;
  for (const auto& r : ranges) {
    if (!out.empty() && r.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  ranges = std::move(out);
}

std::string utf8(char32_t c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(c), error);
  return error ? std::string() : std::string(buf, static_cast<size_t>(n));
}

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {
    for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
      UChar32 c;
      U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
      runes_.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
  }

  Result<std::vector<Token>> tokens() {
    std::vector<Token> out;
    size_t i = 0;
    for (;;) {
      Rune r = next_rune(i);
      if (r.error) return tl::unexpected(std::move(*r.error));
      if (r.end) break;
      Token t;
      i = r.next;
      if (!r.escaped && r.c == '.') {
        t.kind = Kind::kDot;
      } else if (!r.escaped && r.c == '[') {
        VLX_ASSIGN_OR_RETURN(i, read_set(i, t));
      } else if (!r.escaped && r.c == ']') {
        return tl::unexpected(invalid(i, "set-close ']' with no preceding '['"));
      } else if (!r.escaped && (r.c == '+' || r.c == '*')) {
        return tl::unexpected(
            invalid(i, "flag '" + utf8(r.c) + "' must be preceded by a non-flag"));
      } else {
        t.ch = r.c;
      }
      Rune f = next_rune(i);
      if (f.error) return tl::unexpected(std::move(*f.error));
      if (!f.end && !f.escaped && (f.c == '+' || f.c == '*')) {
        t.flag = f.c == '+' ? Flag::kPlus : Flag::kStar;
        i = f.next;
      }
      out.push_back(std::move(t));
    }
    return out;
  }

 private:
  struct Rune {
    bool end = false;
    bool escaped = false;
    char32_t c = 0;
    size_t next = 0;
    std::optional<ChainedError> error;
  };

  // "\" escapes the character after it; one at the very end is an error.
  Rune next_rune(size_t i) const {
    Rune r;
    if (i >= runes_.size()) {
      r.end = true;
      r.next = i;
    } else if (runes_[i] == '\\') {
      if (i + 1 < runes_.size()) {
        r.escaped = true;
        r.c = runes_[i + 1];
        r.next = i + 2;
      } else {
        r.error = invalid(i, "input ends with a \\ (escape) character");
      }
    } else {
      r.c = runes_[i];
      r.next = i + 1;
    }
    return r;
  }

  // The class that starts at rune `i` (after its "["); returns where the
  // token's flag may start.
  Result<size_t> read_set(size_t i, Token& t) {
    t.kind = Kind::kSet;
    char32_t prev = 0;
    bool have_prev = false;
    for (;;) {
      Rune r = next_rune(i);
      if (r.error) return tl::unexpected(std::move(*r.error));
      if (r.end) return tl::unexpected(invalid(i, "found [ without matching ]"));
      i = r.next;
      if (r.escaped) {
        t.ranges.emplace_back(r.c, r.c);
        prev = r.c;
        have_prev = true;
      } else if (r.c == ']') {
        normalise(t.ranges);
        return i;
      } else if (r.c == '-') {
        if (!have_prev)
          return tl::unexpected(
              invalid(i, "range character '-' must be preceded by a Unicode character"));
        if (i + 1 >= runes_.size())
          return tl::unexpected(
              invalid(i, "range character '-' must be followed by a Unicode character"));
        Rune hi = next_rune(i);
        if (hi.error) return tl::unexpected(std::move(*hi.error));
        i = hi.next;
        if (!hi.escaped && (hi.c == ']' || hi.c == '-'))
          return tl::unexpected(
              invalid(i, "range character '-' cannot be followed by a special symbol"));
        if (hi.c < prev)
          return tl::unexpected(invalid(i, "range is out of order: '" + utf8(hi.c) +
                                               "' comes before '" + utf8(prev) + "' in Unicode"));
        t.ranges.emplace_back(prev, hi.c);
        have_prev = false;
      } else {
        t.ranges.emplace_back(r.c, r.c);
        prev = r.c;
        have_prev = true;
      }
    }
  }

  ChainedError invalid(size_t pos, std::string_view what) const {
    return ChainedError("input:" + std::string(text_) + ", pos:" + std::to_string(pos) + ", " +
                        std::string(what) + ": the input provided is invalid");
  }

  std::string_view text_;
  std::vector<char32_t> runes_;
};

// Equal neighbouring flagged tokens become one; "+" wins over "*".
std::vector<Token> simplify(std::vector<Token> tokens) {
  std::vector<Token> out;
  for (Token& t : tokens) {
    if (!out.empty() && t.flag != Flag::kNone && out.back().flag != Flag::kNone &&
        same(t, out.back())) {
      if (t.flag == Flag::kPlus) out.back().flag = Flag::kPlus;
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

class Intersection {
 public:
  Intersection(std::vector<Token> g1, std::vector<Token> g2) : g_{std::move(g1), std::move(g2)} {}

  // The rule's first step: trims equal unflagged prefixes and suffixes (one
  // token is left at each end), then walks what is left.
  Result<bool> run() {
    const auto& a = g_[0];
    const auto& b = g_[1];
    size_t l = 0;
    for (; l < a.size() && l < b.size() && a[l].flag == Flag::kNone && b[l].flag == Flag::kNone;
         ++l)
      if (!match(a[l], b[l])) return false;
    if (l > 0) --l;
    int64_t r1 = static_cast<int64_t>(a.size()) - 1;
    int64_t r2 = static_cast<int64_t>(b.size()) - 1;
    const auto L = static_cast<int64_t>(l);
    for (; r1 >= 0 && r1 >= L && r2 >= 0 && r2 >= L && a[r1].flag == Flag::kNone &&
           b[r2].flag == Flag::kNone;
         --r1, --r2)
      if (!match(a[r1], b[r2])) return false;
    if (r1 < static_cast<int64_t>(a.size()) - 1) {
      ++r1;
      ++r2;
    }
    // The trimmed globs are a[l..r1] and b[l..r2]; every later step looks at
    // suffixes of these.
    end_[0] = static_cast<size_t>(std::max<int64_t>(r1 + 1, L));
    end_[1] = static_cast<size_t>(std::max<int64_t>(r2 + 1, L));
    bool out = normal(Side{0, l}, Side{1, l});
    if (exhausted_) return fail("regex.globs_match: globs too complex to compare");
    return out;
  }

 private:
  // A suffix of one glob: which glob, and where the suffix starts.
  struct Side {
    uint8_t glob;
    size_t at;
  };

  size_t size(Side s) const { return end_[s.glob] > s.at ? end_[s.glob] - s.at : 0; }
  const Token& tok(Side s, size_t k = 0) const { return g_[s.glob][s.at + k]; }
  static Side from(Side s, size_t k) { return Side{s.glob, s.at + k}; }

  // match(), counted: two classes cost their ranges.
  bool cmp(const Token& a, const Token& b) {
    steps_ += 1 + a.ranges.size() + b.ranges.size();
    if (steps_ > kMaxSteps) exhausted_ = true;
    return match(a, b);
  }

  enum Step : uint8_t { kNormal, kPlus, kStar };

  // The answer of `step` for the suffixes x and y, computed once.
  template <class F>
  bool memo(Step step, Side x, Side y, F&& compute) {
    if (exhausted_ || ++steps_ > kMaxSteps || !work::step()) {
      exhausted_ = true;
      return false;
    }
    const Key key{(uint64_t{x.glob} << 2 | step), x.at, y.at};
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;
    const bool out = compute();
    seen_.emplace(key, out);
    if (!work::take(sizeof(Key) + work::kItemOverhead / 2)) exhausted_ = true;
    return out;
  }

  // Walks both while neither token is flagged; both must end together.
  bool normal(Side x, Side y) {
    return memo(kNormal, x, y, [&] {
      size_t i = 0;
      for (; i < size(x) && i < size(y); ++i) {
        if (tok(x, i).flag == Flag::kNone && tok(y, i).flag == Flag::kNone) {
          if (!cmp(tok(x, i), tok(y, i))) return false;
        } else {
          return special(from(x, i), from(y, i));
        }
      }
      return i == size(x) && i == size(y);
    });
  }

  // At least one side starts with a flagged token; the first glob's flag is
  // looked at first.
  bool special(Side x, Side y) {
    if (tok(x).flag == Flag::kPlus) return plus(x, y);
    if (tok(x).flag == Flag::kStar) return star(x, y);
    if (tok(y).flag == Flag::kPlus) return plus(y, x);
    if (tok(y).flag == Flag::kStar) return star(y, x);
    return false;
  }

  // `p` starts with a "+" token: it must take the other's first token, then
  // goes on as a "*" token, or the other's flagged first token takes it.
  bool plus(Side p, Side other) {
    return memo(kPlus, p, other, [&] {
      if (!cmp(tok(p), tok(other))) return false;
      if (star(p, from(other, 1))) return true;
      return tok(other).flag != Flag::kNone && normal(from(p, 1), other);
    });
  }

  // `s` starts with a token that takes the other's tokens one by one until
  // the rest of `s` matches what remains of the other.
  bool star(Side s, Side other) {
    return memo(kStar, s, other, [&] {
      const Token& star_token = tok(s);
      const bool has_next = size(s) > 1;
      for (size_t k = 0; k < size(other); ++k) {
        const Token& t = tok(other, k);
        if (has_next && cmp(t, tok(s, 1))) {
          if (normal(from(s, 1), from(other, k))) return true;
          if (!cmp(t, star_token)) return false;
        } else if (!cmp(t, star_token)) {
          return false;
        }
        if (exhausted_) return false;
      }
      return !has_next;
    });
  }

  std::vector<Token> g_[2];
  size_t end_[2] = {0, 0};
  struct Key {
    uint64_t step_and_glob;
    size_t x, y;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      base::WordHash h(k.step_and_glob);
      h.add(k.x);
      h.add(k.y);
      return static_cast<size_t>(h.done());
    }
  };
  std::unordered_map<Key, bool, KeyHash> seen_;
  uint64_t steps_ = 0;
  bool exhausted_ = false;
};

size_t flags(const std::vector<Token>& g) {
  return static_cast<size_t>(
      std::count_if(g.begin(), g.end(), [](const Token& t) { return t.flag != Flag::kNone; }));
}

}  // namespace

Result<bool> globs_match(std::string glob1, std::string glob2) {
  auto named = [](ChainedError e) { return ChainedError("regex.globs_match: " + e.message()); };
  auto g1 = Tokenizer(glob1).tokens();
  if (!g1) return tl::unexpected(named(std::move(g1.error())));
  auto g2 = Tokenizer(glob2).tokens();
  if (!g2) return tl::unexpected(named(std::move(g2.error())));
  auto a = simplify(std::move(*g1));
  auto b = simplify(std::move(*g2));
  if (flags(a) + flags(b) > kMaxFlags)
    return fail("regex.globs_match: more than " + std::to_string(kMaxFlags) +
                " \"*\" and \"+\" in the two globs");
  return Intersection(std::move(a), std::move(b)).run();
}

}  // namespace virelantix::opawasm::builtins::impls::regex
