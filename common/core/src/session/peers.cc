/*
 * Resolves a nickname to a peer domain id for the session's domain: a cache hit returns at once,
 * otherwise a lookup call runs and, on a 404 when creation is allowed, a creation call runs inside
 * the lookup's answer handler. The creation is handed the lookup step's limit as its enclosing
 * one, so both calls share one deadline. Only an id that passes the bundle id check is cached.
 * Aliases for new peers come from a per-thread generator that notices a change of process id.
 */
#include "session/peers.h"

#include <unistd.h>

#include <random>

#include "apis/operations.h"
#include "apis/status.h"
#include "base/debug_str.h"
#include "base/try.h"
#include "capsule/common.h"
#include "session/mod.h"

namespace virelantix::session {
namespace {

// The calling thread's alias generator, reseeded from the operating system
// in every process that uses it (a forked child inherits the parent's
// state, which would repeat the parent's draws).
std::mt19937_64& alias_generator() {
  thread_local pid_t seeded_in = -1;
  thread_local std::mt19937_64 generator;
  // `seeded_in` starts at -1, which no process id equals, so each thread seeds on its first call.
  // A forked child sees a new pid and seeds again, even though it inherited the parent's generator
  // state.
  if (const pid_t pid = ::getpid(); pid != seeded_in) {
    std::random_device device;
    // Eight 32-bit words from random_device go through seed_seq, so the 64-bit engine's state is
    // spread from 256 bits rather than from one draw.
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    generator.seed(seed);
    seeded_in = pid;
  }
  return generator;
}

// `enclosing` is the caller's step limit, so the creation cannot run past the lookup step's
// deadline.
SessionResult<std::string> create_peer(const std::string& domain_id, const ServiceAccess& access,
                                       const std::string& nickname, const CallLimit& enclosing,
                                       const SecretRegistry* secrets) {
  models::CreatePeerDomain request;
  request.nicknames = std::vector<std::string>{nickname};
  request.import_alias_for_child = generate_child_alias();
  request.display_name_for_child = nickname;
  request.link_all = true;
  return service_call(
      "domain_create_peer_domain", access,
      [&](const apis::Configuration& configuration, const apis::CallOptions& options) {
        return apis::domain_create_peer_domain(configuration, domain_id, request, options);
      },
      [&](auto created) -> SessionResult<std::string> {
        if (created) return std::move(created->id);  // its "apiKey" is not kept
        const auto& error = created.error();
        // Only an answer with a status carries a body; it is quoted through quote_in_error, which
        // is handed `secrets` for scrubbing.
        if (const auto* response = error.as_response_error()) {
          const std::string before = "Failed to create a new domain, code: " +
                                     apis::status_text(response->status) + ", content: ";
          QuotedBody quoted;
          quoted.before = before;
          quoted.body = response->content;
          return tl::unexpected(quote_in_error(SessionError::Kind::APIError, quoted, secrets));
        }
        // A failure with no answer at all, such as a dropped connection, gives only the client's
        // error text.
        return tl::unexpected(SessionError::api("Failed to create a new domain: " + error.text()));
      },
      &enclosing);
}

}  // namespace

std::string generate_child_alias() {
  auto& generator = alias_generator();
  // Each character takes two draws: `kind`, then a letter or a digit. A `kind` of 0 to 25 picks a
  // letter; for example, 30 picks a digit, and a following `digit` draw of 4 adds '4'.
  std::uniform_int_distribution<int> kind(0, 34), letter(0, 25), digit(0, 9);
  std::string alias = "c_";
  // The alias is always 32 characters: "c_" plus 30.
  alias.reserve(32);
  for (int i = 0; i < 30; ++i) {
    alias += kind(generator) <= 25 ? static_cast<char>('a' + letter(generator))
                                   : static_cast<char>('0' + digit(generator));
  }
  return alias;
}

SessionResult<std::string> get_subdomain(const std::string& domain_id, const ServiceAccess& access,
                                         const std::string& nickname, bool create,
                                         SubdomainCache& subdomain_cache,
                                         const SecretRegistry* secrets) {
  // A hit costs no request and is served even when `create` is true.
  if (const std::string* cached = subdomain_cache.get(nickname)) return *cached;

  // The peer step's limit covers the lookup and the creation inside it.
  CallLimit step{"domain_get_peer", {}};
  VLX_ASSIGN_OR_RETURN(
      std::string id,
      service_call(
          "domain_get_peer", access,
          [&](const apis::Configuration& configuration, const apis::CallOptions& options) {
            // The step's deadline is taken from the lookup call's own options. create_peer then
            // receives it as its enclosing limit, so a slow creation times out under this step's
            // name.
            step.deadline = *options.deadline;
            return apis::domain_get_peer(configuration, domain_id, nickname, std::nullopt, options);
          },
          [&](auto found) -> SessionResult<std::string> {
            if (found) return std::move(found->id);
            const auto& error = found.error();
            const auto* response = error.as_response_error();
            if (response == nullptr) {
              return tl::unexpected(
                  SessionError::api("unknown error getting peer: " + error.text()));
            }
            // Only a 404 may lead to creation; any other status fails without trying it.
            if (response->status != 404) {
              return tl::unexpected(
                  SessionError::api("failed to get peer: " + apis::status_text(response->status)));
            }
            if (!create) {
              return tl::unexpected(
                  SessionError::status404("peer with nickname " + nickname + " not found"));
            }
            // The creation runs inside the lookup's answer handler, so its result, success or
            // failure, becomes the lookup's result.
            return create_peer(domain_id, access, nickname, step, secrets);
          }));
  // Capsules in a domain whose id no bundle can hold would be created and
  // reported before the write failed at its export.
  if (auto fault = capsule::domain_id_fault(id)) {
    return tl::unexpected(SessionError::api(
        "Invalid domain ID received: " + base::debug_str(clip_remote_text(id)) + ": " + *fault));
  }
  // The id is stored only after it passes the check, so failures and invalid ids are looked up
  // again on the next call.
  subdomain_cache.put(nickname, id);
  return id;
}

}  // namespace virelantix::session
