#pragma once

// The two steps that make one sealed capsule of a write, each under the
// write's road (WriteRoad below), shared by the session's own-domain,
// single-subdomain and per-row paths (session.h):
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
#include "capsule/bundle.h"
#include "capsule/capsule.h"
#include "models/capsule_create_response.h"
#include "session/access.h"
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
// S, end E, cell length L", for the first such span tag in row order. A
// large table is checked in slices of rows side by side on `runner`.
SessionResult<void> check_span_bounds(const Cells& cells, const capsule::Runner& runner = {});

// What every capsule of one write is made with: the session's settings,
// caches and secrets, and the write's options. Borrowed from the session
// for the length of one write.
struct WriteRoad {
  // The session's own domain: tokens are issued for it, peers are looked up
  // under it, and write-context names are qualified with it.
  const std::string& session_domain_id;
  ServiceAccess access;
  WriteCache& write_cache;
  SealCache& seal_cache;
  SubdomainCache& subdomain_cache;
  // Learns every data key as soon as it is decoded; may be null.
  SecretRegistry* secrets = nullptr;
  // The write-context name (the name the hooks see), whether peers may be
  // created, whether seal reports are deferred.
  const EncapsulateConfig& config;
  // The threads a capsule's encryption may use (the session's setting).
  size_t threads = 1;
};

struct CreatedCapsule {
  models::CapsuleCreateResponse response;
  capsule::Nonce nonce;
  std::string domain_id;  // the capsule's domain
};

// The peer domain of `nickname` (get_subdomain), then a create answer for
// it under the write-context name qualified with the session's own domain
// id. Makes no token check beforehand.
SessionResult<CreatedCapsule> create_capsule(const WriteRoad& road, const std::string& nickname,
                                             const ServiceTags& capsule_tags);

// Hooks, capsule, encryption and seal report of one capsule in
// `created.domain_id`.
//
// Failures besides those of the hooks and the seal cache: APIError
// "Invalid KEK ID received: <id>"; Base64Error "decrypting encrypted DEK:
// ..." and "Failed to decode key: ..."; CBORError "Failed to deserialize
// key: ..."; CapsuleError "Failed to seal capsule: ...".
// The cells go to the capsule as they are when no hook is required; the
// hooks, which work on rows of elements, get them converted.
// `into`, when given, is the bundle that the capsule will be added to last:
// the seal leaves room in front of its ciphertext for the rest of the
// bundle, so that the bundle's bytes take its buffer over
// (CapsuleBundle::take_bytes).
SessionResult<capsule::SealedCapsule> seal(const WriteRoad& road, CreatedCapsule created,
                                           Columns columns, Cells cells, ServiceTags capsule_tags,
                                           const capsule::CapsuleBundle* into = nullptr);

}  // namespace virelantix::session
