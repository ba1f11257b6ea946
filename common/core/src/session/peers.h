#pragma once

// Peer domains (subdomains) of the session's domain, named by nickname.
//
// A nickname resolves to a peer domain id through the session's cache of
// 100 nicknames, else by asking the service (domain_get_peer) and, when the
// caller allows it and the service has none, by creating one
// (domain_create_peer_domain) under a fresh random alias. Both calls are
// made under the session's own domain; neither checks the bearer token
// beforehand (service_call renews one that ran out).

#include <string>

#include "apis/configuration.h"
#include "base/lru_cache.h"
#include "session/access.h"
#include "session/error.h"
#include "session/secrets.h"

namespace virelantix::session {

// Nickname (byte for byte) -> peer domain id as the service gave it.
using SubdomainCache = base::LruCache<std::string, std::string>;

// The peer domain id of `nickname`. A miss runs the lookup, and the
// creation when allowed, as one operation under the 15-second limit
// "domain_get_peer"; the creation has its own limit
// "domain_create_peer_domain" inside it. Only a success is cached.
//
// Failures: Status404 "peer with nickname N not found" (404, creation not
// allowed); APIError "failed to get peer: <status>"; APIError "unknown
// error getting peer: <client error>"; APIError "Failed to create a new
// domain, code: <status>, content: <body>"; APIError "Failed to create a
// new domain: <client error>"; OPAError "<limit name> timed out"; APIError
// "Invalid domain ID received: ..." for an id that is not "dm-" and 11
// base58 characters (it could not go into a bundle). The body of a
// creation's error answer is scrubbed of `secrets` (when given) before it
// is cut.
SessionResult<std::string> get_subdomain(const std::string& domain_id, const ServiceAccess& access,
                                         const std::string& nickname, bool create,
                                         SubdomainCache& subdomain_cache,
                                         const SecretRegistry* secrets = nullptr);

// "c_" and 30 characters, each a letter a-z with probability 26/35 (each
// 1/35) or a digit 0-9 with probability 9/35 (each 9/350), drawn from a
// per-thread generator seeded from the operating system. A child process
// after fork() reseeds, so it never repeats its parent's aliases (the rules
// after fork(): session.h).
std::string generate_child_alias();

}  // namespace virelantix::session
