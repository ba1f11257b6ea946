#pragma once

#include <string>
#include <string_view>

namespace virelantix::apis {

// The text of an answer body, as UTF-8. A byte-order mark at the start
// (UTF-8, UTF-16LE, UTF-16BE) decides the encoding and is removed; otherwise
// the "charset" parameter of `content_type` does, and UTF-8 is used when
// there is none or the label is unknown. Bytes that the encoding cannot
// decode each become U+FFFD, so decoding never fails.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// The value of the "charset" parameter of a Content-Type header value
// (quotes removed), or empty.
std::string charset_of(std::string_view content_type);

}  // namespace virelantix::apis
