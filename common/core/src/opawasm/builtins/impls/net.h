#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "opawasm/builtins/types.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::net {

// Network addresses: not offered by this engine. Each function below accepts
// its arguments like any built-in and then fails with "not implemented",
// except "net.lookup_ip_addr", which is refused by design (refused.h). It is
// the one asynchronous built-in: it returns an operation that finishes with
// its error at its first poll, without any name lookup.

// "net.cidr_contains_matches"
Result<nlohmann::json> cidr_contains_matches(nlohmann::json cidrs, nlohmann::json cidrs_or_ips);
// "net.cidr_is_valid"
Result<bool> cidr_is_valid(std::string cidr);
// "net.cidr_expand"
Result<std::set<std::string>> cidr_expand(std::string cidr);
// "net.cidr_merge"
Result<std::set<std::string>> cidr_merge(nlohmann::json addrs);
// "net.lookup_ip_addr"
Async<std::set<std::string>> lookup_ip_addr(std::string name);

}  // namespace virelantix::opawasm::builtins::impls::net
