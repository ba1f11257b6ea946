#pragma once

#include <string>

namespace virelantix::models {

// Error body shape. Accepted from an object with each declared key once and a string value, or from
// an array of exactly as many strings; read from an already parsed body, so reasons carry no
// position. Not the client's own error (apis::Error): always name it models::Error.
struct Error {
  std::string trace_id;  // "traceID"
  std::string message;   // "message"
};

// Debug form: Error { trace_id: "...", message: "..." }, each value as the debug form of a text.
std::string debug_form(const Error& value);

}  // namespace virelantix::models
