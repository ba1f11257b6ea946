#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virelantix::apis {

// The standard reason phrase of an HTTP status code, or nothing when the
// code has none.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// "<code> <reason phrase>", with "<unknown status code>" for a code without
// one, e.g. "404 Not Found", "499 <unknown status code>".
std::string status_text(std::uint16_t status);

// 400 to 499 and 500 to 599: an error answer. Every other code, 1xx, 3xx and
// 600 to 999 included, takes the success path.
inline bool is_error_status(std::uint16_t status) { return status >= 400 && status <= 599; }

}  // namespace virelantix::apis
