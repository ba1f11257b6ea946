#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "opawasm/builtins/types.h"
#include "opawasm/builtins/value_text.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::net {

// Network addresses, read as the policy language reads them: an IPv4
// address is four decimal octets without leading zeros, an IPv6 address is
// eight hex groups with at most one "::" and optionally a dotted IPv4 tail;
// a CIDR is an address, "/" and a prefix length of decimal digits within
// the family's bits. Zones ("%eth0") are refused. Results that are sets come
// back as JSON arrays in set order (builtins/value_order.h).

// The most addresses "net.cidr_expand" lists: a /12 of IPv4 or a /108 of
// IPv6. A larger block fails instead of filling the module's memory.
inline constexpr uint64_t kMaxExpandedAddresses = uint64_t{1} << 20;

// The most CIDR-against-address checks one "net.cidr_contains_matches" call
// makes; larger operands fail before the first check.
inline constexpr uint64_t kMaxContainsChecks = 10'000'000;

// "net.cidr_is_valid": whether `cidr` is a string holding a valid CIDR.
bool cidr_is_valid(nlohmann::json cidr);

// "net.cidr_contains_matches": every pair [i, j] where the CIDR found at
// index i of `cidrs` contains the address or CIDR found at index j of
// `cidrs_or_ips`. Each operand is a string (its own index), an array
// (indexes are positions), a set (an element is its own index) or an object
// (indexes are keys); each element is a string or a non-empty array whose
// first element is the string. Other operands contribute nothing.
Result<nlohmann::json> cidr_contains_matches(value_text::Value cidrs,
                                             value_text::Value cidrs_or_ips);

// "net.cidr_expand": every address of the block, as strings; at most
// kMaxExpandedAddresses.
Result<std::set<std::string>> cidr_expand(std::string cidr);

// "net.cidr_merge": the smallest list of CIDRs that covers the array's
// addresses and CIDRs. An IPv4 address without a prefix stands for its
// classful network (as the policy language's reference reads it); an IPv6
// address needs a prefix.
Result<std::set<std::string>> cidr_merge(nlohmann::json addrs);

// "net.lookup_ip_addr": refused by design (refused.h): the engine makes no
// name lookup inside a policy evaluation. It is the one asynchronous
// built-in: it returns an operation that finishes with that error at its
// first poll.
Async<std::set<std::string>> lookup_ip_addr(std::string name);

}  // namespace virelantix::opawasm::builtins::impls::net
