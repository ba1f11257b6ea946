#pragma once

// The order in which the policy language sorts values, which gives every set
// its element order: null < false < true < numbers (by value) < strings (by
// bytes) < arrays (element by element, then by length) < objects (by their
// sorted keys and the values under them, then by size). A built-in whose
// result is a set writes it as a JSON array in this order, without
// duplicates.

#include <nlohmann/json.hpp>
#include <vector>

namespace virelantix::opawasm::builtins::impls::value_order {

// Negative, zero or positive as `a` sorts before, equal to or after `b`.
int compare(const nlohmann::json& a, const nlohmann::json& b);

// The JSON form of the set of `values`: sorted, each value once.
nlohmann::json::array_t as_set(std::vector<nlohmann::json> values);

}  // namespace virelantix::opawasm::builtins::impls::value_order
