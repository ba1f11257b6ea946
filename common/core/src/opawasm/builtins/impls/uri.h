#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::uri {

// URI references read as Go's url.Parse reads them (the reference's own
// rules: scheme, opaque form, authority with userinfo, host and port,
// bracketed IPv6 literals with zones, percent-escapes per component, and
// Go's refusals, such as a control character, an ASCII byte escaped in a
// host, or a port that is not ASCII digits).

// "uri.is_valid": whether `uri` is a non-empty text that parses; anything
// but a text is not valid.
bool is_valid(nlohmann::json uri);

// "uri.parse": the parts of `uri` that are present: "scheme" (lower case),
// "hostname" (without brackets), "port", "path" (unescaped), "raw_path" (as
// written, or the path when the writing is the default one), "raw_query" and
// "fragment" (unescaped). A text that does not parse fails with Go's text,
// e.g. `uri.parse: parse "http://a b/": invalid character " " in host name`.
Result<std::map<std::string, std::string>> parse(std::string uri);

}  // namespace virelantix::opawasm::builtins::impls::uri
