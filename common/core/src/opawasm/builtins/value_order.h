#pragma once

// The order in which the policy language sorts values, which gives every set
// its element order: null < false < true < numbers (by value) < strings (by
// bytes) < arrays (element by element, then by length) < objects (by their
// sorted keys and the values under them, then by size) < sets (as arrays of
// their sorted elements). A built-in whose result is a set writes it as a
// JSON array in this order, without duplicates.

#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace virelantix::opawasm::builtins::value_order {

// The elements, sorted, of a node that stands for a set, and null for any
// other node (see builtins/value_text.h).
using SetElements = std::function<const nlohmann::json*(const nlohmann::json&)>;

// Negative, zero or positive as `a` sorts before, equal to or after `b`.
// Without `sets`, no node is a set.
int compare(const nlohmann::json& a, const nlohmann::json& b,
            const SetElements* sets = nullptr);

// The JSON form of the set of `values`: sorted, each value once.
nlohmann::json::array_t as_set(std::vector<nlohmann::json> values);

}  // namespace virelantix::opawasm::builtins::value_order
