#pragma once

#include <string>

namespace virelantix::models {

// Error body shape. Accepted from an object with each declared key once and a string value, or from
// an array of exactly as many strings; read from an already parsed body, so reasons carry no
// position.
struct UnauthorizedError {
  std::string message;  // "message"
};

// Debug form: UnauthorizedError { message: "..." }, each value as the debug form of a text.
std::string debug_form(const UnauthorizedError& value);

}  // namespace virelantix::models
