#pragma once

// The two steps that make one sealed capsule of a write, shared by the
// session's own-domain, single-subdomain and per-row paths (session.h):
//
//   create_capsule: a create answer and nonce from the write cache, for a
//                   peer domain named by nickname;
//   seal:           the data-tagging hooks, the capsule built with the
//                   answer's keys, AES-256-GCM under (data key, nonce), and
//                   the seal report through the seal cache.
//
// A capsule is returned only after its report was sent, or accepted into
// the seal cache when sealing is deferred.

#include <string>

#include "apis/configuration.h"
#include "capsule/capsule.h"
#include "models/capsule_create_response.h"
#include "session/error.h"
#include "session/peers.h"
#include "session/secrets.h"
#include "session/types.h"

namespace virelantix::session {

class WriteCache;
class SealCache;

// The write-context name under which a capsule is created: the name itself
// when it holds "::" anywhere, else domain id + "::" + name.
std::string generate_subdomain_context(const std::string& domain_id,
                                       const std::string& write_context);

// Every caller span tag must lie within its cell: start <= end <= the
// cell's byte length. Checked before a write makes any service call; a
// failure is CapsuleError "span tag out of bounds (row R, column C): start
// S, end E, cell length L".
SessionResult<void> check_span_bounds(const Rows& rows);

struct CreatedCapsule {
  models::CapsuleCreateResponse response;
  capsule::Nonce nonce;
  std::string domain_id;  // the peer domain's id
};

// The peer domain of `nickname` (get_subdomain), then a create answer for
// it under the write-context name qualified with the session's own domain
// id. Makes no token check beforehand.
SessionResult<CreatedCapsule> create_capsule(
    WriteCache& write_cache, const ServiceAccess& access, const std::string& session_domain_id,
    const std::string& nickname, const std::string& write_context, const ServiceTags& capsule_tags,
    bool create_subdomains, SubdomainCache& subdomain_cache,
    const SecretRegistry* secrets = nullptr);

// Hooks, capsule, encryption and seal report of one capsule in `domain_id`;
// `write_context` is the name the hooks see. Data keys are remembered in
// `secrets` (when given) as soon as they are decoded.
//
// Failures besides those of the hooks and the seal cache: APIError
// "Invalid KEK ID received: <id>"; Base64Error "decrypting encrypted DEK:
// ..." and "Failed to decode key: ..."; CBORError "Failed to deserialize
// key: ..."; CapsuleError "Failed to seal capsule: ...".
SessionResult<capsule::SealedCapsule> seal(const std::string& domain_id,
                                           const std::string& write_context,
                                           const ServiceAccess& access, Columns columns, Rows rows,
                                           ServiceTags capsule_tags,
                                           models::CapsuleCreateResponse response,
                                           const capsule::Nonce& nonce, SealCache& seal_cache,
                                           bool defer_seal, SecretRegistry* secrets = nullptr);

}  // namespace virelantix::session
