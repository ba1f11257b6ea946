#include "opawasm/builtins/impls/regex.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/try.h"
#include "base/utf8.h"
#include "opawasm/builtins/impls/go_text.h"
#include "opawasm/builtins/types.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls::regex {
namespace {

using Regex = std::shared_ptr<const re2::RE2>;

// Go's texts for the parse errors that RE2 reports with its own codes.
const char* go_error_text(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass:
      return "invalid character class";
    case re2::RE2::ErrorBadCharRange:
      return "invalid character class range";
    case re2::RE2::ErrorMissingBracket:
      return "missing closing ]";
    case re2::RE2::ErrorMissingParen:
      return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "invalid regular expression";
  }
}

ChainedError parse_error(std::string_view what, std::string_view arg) {
  std::string text = "error parsing regexp: ";
  text += what;
  text += ": `";
  text += arg;
  text += '`';
  return ChainedError(std::move(text));
}

// Go's syntax in RE2's terms. RE2 reads `\C` as "any byte", which can cut a
// character in two; Go has no such escape and refuses it. Go also names a
// group with (?<name>...), which this RE2 knows only as (?P<name>...). Both
// are looked for outside literal stretches (\Q...\E) and character classes.
struct Prepared {
  std::string pattern;
  bool named_groups_rewritten = false;
};

Result<Prepared> prepare(std::string_view p) {
  Prepared out;
  out.pattern.reserve(p.size());
  bool in_class = false;
  size_t i = 0;
  const auto copy = [&](size_t n) {
    out.pattern.append(p.substr(i, n));
    i += n;
  };
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        copy(1);
        continue;
      }
      if (p[i + 1] == 'C') return tl::unexpected(parse_error("invalid escape sequence", "\\C"));
      if (p[i + 1] == 'Q' && !in_class) {
        const size_t end = p.find("\\E", i + 2);
        copy(end == std::string_view::npos ? p.size() - i : end + 2 - i);
        continue;
      }
      copy(2);
    } else if (in_class) {
      if (p.substr(i, 2) == "[:") {
        const size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          copy(end + 2 - i);
          continue;
        }
      }
      if (c == ']') in_class = false;
      copy(1);
    } else if (c == '[') {
      in_class = true;
      copy(1);
      if (i < p.size() && p[i] == '^') copy(1);
      if (i < p.size() && p[i] == ']') copy(1);  // a "]" first is literal
    } else if (p.substr(i, 3) == "(?<") {
      out.pattern += "(?P<";
      out.named_groups_rewritten = true;
      i += 3;
    } else {
      copy(1);
    }
  }
  return out;
}

Result<Regex> compile_uncached(const std::string& pattern) {
  VLX_ASSIGN_OR_RETURN(Prepared prepared, prepare(pattern));
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(prepared.pattern, options);
  if (!re->ok()) {
    std::string arg = re->error_arg();
    if (prepared.named_groups_rewritten) {
      if (size_t at = arg.find("(?P<"); at != std::string::npos) arg.erase(at + 2, 1);
    }
    return tl::unexpected(parse_error(go_error_text(re->error_code()), arg));
  }
  return Regex(std::move(re));
}

// The compiled patterns of this thread, most recently used first. Patterns
// longer than kMaxCachedPatternBytes are compiled for each call, so that what
// the cache keeps stays small.
class Cache {
 public:
  static constexpr size_t kEntries = 32;
  static constexpr size_t kMaxCachedPatternBytes = 4096;

  Result<Regex> get(const std::string& pattern) {
    if (pattern.size() > kMaxCachedPatternBytes) return compile_uncached(pattern);
    if (auto it = index_.find(pattern); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    auto compiled = compile_uncached(pattern);
    if (!compiled) return compiled;
    if (order_.size() == kEntries) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(pattern, *compiled);
    index_.emplace(pattern, order_.begin());
    return compiled;
  }

 private:
  std::list<std::pair<std::string, Regex>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Regex>>::iterator> index_;
};

Result<Regex> compile(const std::string& pattern) {
  thread_local Cache cache;
  return cache.get(pattern);
}

// Byte length of the character that starts at `pos` as Go steps through a
// string: a well-formed sequence, or one byte of an ill-formed one (1 past
// the end).
size_t char_width(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 1;
  const base::utf8::Unit unit = base::utf8::next_unit(s.substr(pos));
  return unit.kind == base::utf8::Unit::Kind::kValid ? unit.length : 1;
}

// The leftmost match at or after `pos` (a character boundary) that begins on
// a character boundary. RE2 steps through bytes, so an empty-width match
// (\B, \b, an empty pattern) can fall between the bytes of one character;
// Go tries only character boundaries, and such a cut would leave invalid
// UTF-8 in a result. A non-empty match always starts on a boundary, since
// every character the pattern consumes is a whole sequence.
bool match_on_boundary(const re2::RE2& re, std::string_view s, size_t pos,
                       std::vector<re2::StringPiece>& groups) {
  size_t boundary = pos;  // the last boundary passed, never beyond a match
  size_t from = pos;
  while (from <= s.size()) {
    if (!re.Match(re2::StringPiece(s.data(), s.size()), from, s.size(), re2::RE2::UNANCHORED,
                  groups.data(), static_cast<int>(groups.size())))
      return false;
    const size_t begin = static_cast<size_t>(groups[0].data() - s.data());
    while (boundary < begin) boundary += char_width(s, boundary);
    if (boundary == begin || !groups[0].empty()) return true;
    from = boundary;  // the first boundary after the cut
  }
  return false;
}

// Go's Regexp.allMatches: calls deliver(groups) for each of the first `n`
// matches (n < 0: all), groups holding `ngroups` entries (the whole match
// first); an empty match right after the previous match is skipped. Stops
// early when deliver returns false.
template <class F>
void all_matches(const re2::RE2& re, std::string_view s, int64_t n, int ngroups, F&& deliver) {
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  size_t pos = 0;
  int64_t found = 0;
  int64_t prev_end = -1;
  while ((n < 0 || found < n) && pos <= s.size()) {
    if (!match_on_boundary(re, s, pos, groups)) break;
    const size_t begin = static_cast<size_t>(groups[0].data() - s.data());
    const size_t end = begin + groups[0].size();
    bool accept = true;
    if (end == pos) {
      if (static_cast<int64_t>(begin) == prev_end) accept = false;
      pos += char_width(s, pos);
    } else {
      pos = end;
    }
    prev_end = static_cast<int64_t>(end);
    if (accept) {
      ++found;
      if (!deliver(groups)) break;
    }
  }
}

ChainedError named(std::string_view name, ChainedError e) {
  return ChainedError(std::string(name) + ": " + e.message());
}

}  // namespace

Result<std::vector<std::string>> find_n(std::string pattern, std::string value,
                                        nlohmann::json number) {
  VLX_ASSIGN_OR_RETURN(const int64_t n, go_text::int_operand("regex.find_n", 3, number));
  auto re = compile(pattern);
  if (!re) return tl::unexpected(named("regex.find_n", std::move(re.error())));
  std::vector<std::string> out;
  Result<void> budget;
  all_matches(**re, value, n, 1, [&](const std::vector<re2::StringPiece>& g) {
    out.emplace_back(g[0].data(), g[0].size());
    budget = work::take(g[0].size() + work::kItemOverhead);
    return budget.has_value();
  });
  VLX_TRY(budget);
  return out;
}

Result<std::vector<std::string>> split(std::string pattern, std::string value) {
  auto re = compile(pattern);
  if (!re) return tl::unexpected(named("regex.split", std::move(re.error())));
  // Go's Regexp.Split(s, -1).
  if (!pattern.empty() && value.empty()) return std::vector<std::string>{""};
  std::vector<std::string> out;
  size_t begin = 0;
  size_t end = 0;
  Result<void> budget;
  all_matches(**re, value, -1, 1, [&](const std::vector<re2::StringPiece>& g) {
    end = static_cast<size_t>(g[0].data() - value.data());
    const size_t match_end = end + g[0].size();
    if (match_end != 0) out.emplace_back(value, begin, end - begin);
    budget = work::take(end - begin + work::kItemOverhead);
    begin = match_end;
    return budget.has_value();
  });
  VLX_TRY(budget);
  if (end != value.size()) out.emplace_back(value, begin);
  return out;
}

namespace {

// Go's Regexp.Expand of `tmpl` for one match, appended to `out`. Returns
// false, leaving `out` incomplete, once `out` grows beyond `budget` bytes:
// one template can repeat a long group many times.
bool expand(const re2::RE2& re, std::string_view tmpl, const std::vector<re2::StringPiece>& groups,
            size_t budget, std::string& out) {
  const auto append_group = [&](size_t i) {
    if (i < groups.size() && groups[i].data() != nullptr)
      out.append(groups[i].data(), groups[i].size());
  };
  while (!tmpl.empty()) {
    if (out.size() > budget) return false;
    const size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    // A name: letters, digits and underscores, optionally in braces.
    std::string_view rest = tmpl;
    const bool brace = !rest.empty() && rest[0] == '{';
    if (brace) rest.remove_prefix(1);
    size_t i = 0;
    while (i < rest.size()) {
      UChar32 c;
      int32_t next = static_cast<int32_t>(i);
      U8_NEXT(rest.data(), next, static_cast<int32_t>(rest.size()), c);
      if (c < 0 || !(u_isalpha(c) || u_isdigit(c) || c == '_')) break;
      i = static_cast<size_t>(next);
    }
    if (i == 0 || (brace && (i >= rest.size() || rest[i] != '}'))) {
      out.push_back('$');  // malformed: the "$" is text
      continue;
    }
    const std::string_view name = rest.substr(0, i);
    tmpl = rest.substr(brace ? i + 1 : i);
    int64_t num = 0;
    for (char d : name) {
      if (d < '0' || d > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (d - '0');
    }
    if (name.size() > 1 && name[0] == '0') num = -1;
    if (num >= 0) {
      append_group(static_cast<size_t>(num));
    } else {
      const auto& names = re.NamedCapturingGroups();
      if (auto it = names.find(std::string(name)); it != names.end())
        append_group(static_cast<size_t>(it->second));
    }
  }
  out.append(tmpl);
  return out.size() <= budget;
}

}  // namespace

Result<std::string> replace(std::string s, std::string pattern, std::string value) {
  auto re = compile(pattern);
  if (!re) return tl::unexpected(named("regex.replace", std::move(re.error())));
  const size_t budget = s.size() + value.size() + kMaxOutputBytes;
  std::string out;
  size_t last = 0;
  bool too_long = false;
  Result<void> work_left;
  all_matches(**re, s, -1, 1 + (*re)->NumberOfCapturingGroups(),
              [&](const std::vector<re2::StringPiece>& g) {
                const size_t begin = static_cast<size_t>(g[0].data() - s.data());
                const size_t before = out.size();
                out.append(s, last, begin - last);
                too_long = !expand(**re, value, g, budget, out);
                last = begin + g[0].size();
                work_left = work::take(out.size() - before);
                return !too_long && work_left.has_value();
              });
  VLX_TRY(work_left);
  if (too_long)
    return fail("regex.replace: result exceeds the input by more than " +
                std::to_string(kMaxOutputBytes) + " bytes");
  out.append(s, last);
  return out;
}

namespace {

// Go's regexp.QuoteMeta: a backslash before each of \.+*?()|[]{}^$.
std::string quote_meta(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<bool> template_match(std::string pattern, std::string value, std::string delimiter_start,
                            std::string delimiter_end) {
  constexpr std::string_view kName = "regex.template_match: ";
  if (delimiter_start.size() != 1)
    return fail(std::string(kName) +
                "start delimiter has to be exactly one character long but is " +
                std::to_string(delimiter_start.size()) + " long");
  // The count in this message is the start delimiter's, as OPA writes it.
  if (delimiter_end.size() != 1)
    return fail(std::string(kName) + "end delimiter has to be exactly one character long but is " +
                std::to_string(delimiter_start.size()) + " long");
  const char open = delimiter_start[0];
  const char close = delimiter_end[0];

  // The byte ranges of the outermost delimited parts; a start delimiter is
  // checked first, so equal delimiters only ever open.
  std::vector<std::pair<size_t, size_t>> parts;
  int64_t level = 0;
  size_t at = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == open) {
      if (++level == 1) at = i;
    } else if (pattern[i] == close) {
      if (--level == 0) {
        parts.emplace_back(at, i + 1);
      } else if (level < 0) {
        break;
      }
    }
  }
  if (level != 0)
    return fail(std::string(kName) + "unbalanced braces in " + go_text::quote(pattern));

  std::string whole = "^";
  size_t end = 0;
  for (const auto& [from, to] : parts) {
    whole += quote_meta(std::string_view(pattern).substr(end, from - end));
    const std::string inner = pattern.substr(from + 1, to - from - 2);
    // Each part must be a valid expression on its own.
    if (auto part = compile("^" + inner + "$"); !part)
      return tl::unexpected(named("regex.template_match", std::move(part.error())));
    whole += "(" + inner + ")";
    end = to;
  }
  whole += quote_meta(std::string_view(pattern).substr(end));
  whole += '$';
  auto re = compile(whole);
  if (!re) return tl::unexpected(named("regex.template_match", std::move(re.error())));
  return re2::RE2::PartialMatch(value, **re);
}

}  // namespace virelantix::opawasm::builtins::impls::regex
