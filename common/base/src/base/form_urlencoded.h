#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace virelantix::base {

// application/x-www-form-urlencoded byte serialisation: ASCII letters, digits
// and "*", "-", ".", "_" are kept, the space becomes "+", every other byte
// (each byte of a multi-byte character included) becomes "%" and two
// upper-case hexadecimal digits. The result is pure ASCII, so it is safe in a
// URL path segment and in a query.
std::string form_urlencode(std::string_view bytes);

// Appends the serialisation of `bytes` to `out`.
void append_form_urlencoded(std::string& out, std::string_view bytes);

// Serialises name/value pairs as name=value joined by "&", each side encoded
// as above. No pairs give the empty text.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace virelantix::base
