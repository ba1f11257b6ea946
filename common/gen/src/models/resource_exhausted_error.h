#pragma once

#include <string>

namespace virelantix::models {

// Error body shape. Accepted from an object with each declared key once and a string value, or from
// an array of exactly as many strings; read from an already parsed body, so reasons carry no
// position.
struct ResourceExhaustedError {
  std::string resource_type;  // "resourceType"
  std::string identifier;     // "identifier"
  std::string message;        // "message"
};

// Debug form: ResourceExhaustedError { resource_type: "...", identifier: "...", message: "..." },
// each value as the debug form of a text.
std::string debug_form(const ResourceExhaustedError& value);

}  // namespace virelantix::models
