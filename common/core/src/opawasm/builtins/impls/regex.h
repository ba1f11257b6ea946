#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::regex {

// Regular expressions in Go's `regexp` syntax, which is RE2's: matching takes
// time linear in the text, so no pattern can hang an evaluation.
//
// Matches are found as Go finds "all" matches: leftmost-first, successive and
// non-overlapping, each search starting where the last match ended (with the
// whole text as context for ^, $ and \b), and an empty match that abuts the
// previous match skipped. Matches begin only between characters, so no result
// cuts a character in two. An invalid pattern fails with Go's text, e.g.
// "regex.split: error parsing regexp: missing closing ]: `[a`"; `\C` (any
// byte), which Go does not know, is refused as an invalid escape, and Go's
// (?<name>...) names a group as (?P<name>...) does.
//
// Compiled patterns are kept per thread, the most recently used first, so a
// policy that applies the same patterns span after span compiles each once.

// "regex.find_n": the first `number` matches of `pattern` in `value` (all
// of them when `number` is negative). `number` is any number without a
// fraction, 3.0 as well as 3.
Result<std::vector<std::string>> find_n(std::string pattern, std::string value,
                                        nlohmann::json number);

// "regex.globs_match": whether some non-empty text matches both globs, as
// OPA decides it (regex_globs.cc). A glob is a sequence of tokens: a
// character, "." (any character) or a class "[...]" with ranges "a-z", each
// optionally followed by "*" or "+"; "\" escapes the next character.
Result<bool> globs_match(std::string glob1, std::string glob2);

// "regex.replace": `s` with every match of `pattern` replaced by `value`,
// in which $1, ${1}, $name and ${name} stand for groups of the match and $$
// for "$" (Go's Regexp.Expand).
Result<std::string> replace(std::string s, std::string pattern, std::string value);

// "regex.split": `value` cut at every match of `pattern` (Go's Regexp.Split
// with no limit).
Result<std::vector<std::string>> split(std::string pattern, std::string value);

// "regex.template_match": whether `value` matches `pattern` as a whole, where
// `pattern` is literal text with regular expressions between the one-byte
// delimiters (e.g. "urn:{[a-z]+}:{.*}" with "{" and "}"); delimiters nest.
Result<bool> template_match(std::string pattern, std::string value, std::string delimiter_start,
                            std::string delimiter_end);

}  // namespace virelantix::opawasm::builtins::impls::regex
