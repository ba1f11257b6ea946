// Opening bundles: Session::from_raw, Session::from_file and Session::open.
//
// Every capsule of the bundle is opened at the service (or from the read
// cache) in the domain of its own header, decrypted with the answer's key and
// paired with the answer's policy engine. Capsule 0 is the extras capsule:
// it gives the extra text and is then dropped. The service may refuse a
// capsule (401); refused capsules are reported by id.

#include <algorithm>
#include <deque>
#include <optional>

#include "base/base64.h"
#include "base/try.h"
#include "session/data_key.h"
#include "session/extras.h"
#include "session/interrupt.h"
#include "session/pool.h"
#include "session/read_cache.h"
#include "session/reader.h"
#include "session/session.h"

namespace virelantix::session {
namespace {

// Column count and names of every data capsule must equal the first one's:
// the reader returns all rows under the first capsule's column names.
SessionResult<void> check_columns(const std::vector<SessionCapsule::OpenedCapsule>& opened) {
  if (opened.empty()) return {};
  const auto& first = opened.front().capsule.body.columns;
  for (size_t i = 1; i < opened.size(); ++i) {
    const auto& columns = opened[i].capsule.body.columns;
    const bool same = columns.size() == first.size() &&
                      std::equal(columns.begin(), columns.end(), first.begin(),
                                 [](const auto& a, const auto& b) { return a.name == b.name; });
    if (!same) {
      return tl::unexpected(
          SessionError::capsule(SessionError::Cause::Bundle, "capsule " + opened[i].capsule.header.capsule_id +
                                " does not have the columns of the bundle's first data capsule"));
    }
  }
  return {};
}

}  // namespace

SessionResult<Session::Opened> Session::from_raw(capsule::Bytes bytes,
                                                 const std::string& read_context) {
  auto bundle = capsule::CapsuleBundle::import_from_bytes(std::move(bytes));
  if (!bundle) {
    return scrubbed<Opened>(tl::unexpected(SessionError::stream_read(
        "Failed to read bundle from bytes " + bundle.error().to_string())));
  }
  return open_bundle(std::move(*bundle), read_context, true);
}

SessionResult<Session::Opened> Session::from_file(const std::string& path,
                                                  const std::string& read_context) {
  auto bundle = capsule::CapsuleBundle::import_from_file(path);
  if (!bundle) {
    return scrubbed<Opened>(tl::unexpected(SessionError::stream_read(
        "Failed to read bundle from disk " + bundle.error().to_string())));
  }
  return open_bundle(std::move(*bundle), read_context, true);
}

SessionResult<Session::Opened> Session::open(capsule::CapsuleBundle bundle,
                                             const std::string& read_context) {
  // The caller may hold copies of the bundle: its ciphertexts stay as they
  // are.
  return open_bundle(std::move(bundle), read_context, false);
}

SessionResult<Session::Opened> Session::open_bundle(capsule::CapsuleBundle bundle,
                                                    const std::string& read_context,
                                                    bool in_place) {
  auto fail = [&](SessionError e) { return scrubbed<Opened>(tl::unexpected(std::move(e))); };
  if (auto t = ensure_token(); !t) return fail(std::move(t.error()));

  // The service is asked about one capsule after another on this thread;
  // the bodies are decrypted and decoded on the pool meanwhile, each capsule on its
  // own, and taken in bundle order. A failure is the one of the first
  // capsule in bundle order that failed, with the text one thread gives;
  // the capsules after it may have been asked about.
  // A large body is also decrypted in stretches and decoded in chunks over the pool, as wide as
  // the pool is shared among the bundle's data capsules (the first capsule,
  // the extras, is small): one big capsule gets every thread, many capsules
  // one each. Declared before the tasks that use it, so that it outlives them.
  const size_t data_capsules = std::max<size_t>(bundle.capsules.size(), 2) - 1;
  const capsule::Runner runner = pool_runner(std::max<size_t>(threads_ / data_capsules, 1));
  struct Pending {
    size_t index = 0;
    PolicyEngineHandle engine;
    SessionResult<std::vector<capsule::CapsuleTag>> capsule_tags;  // the answer's
    std::optional<capsule::CapsuleResult<capsule::Capsule>> unsealed;
    std::unique_ptr<PoolTask> task;
  };
  // A deque: the tasks hold their entries while more are added.
  std::deque<Pending> pending;
  std::vector<SessionCapsule::OpenedCapsule> opened;
  std::vector<std::string> denied;
  std::string extra;
  auto finish = [&](Pending& p) -> SessionResult<void> {
    p.task->wait();
    if (!*p.unsealed) {
      return tl::unexpected(
          SessionError::capsule(SessionError::Cause::Integrity,
                                "Failed to unseal capsule: " + p.unsealed->error().to_string()));
    }
    capsule::Capsule& capsule = **p.unsealed;
    if (p.index == 0) {
      VLX_ASSIGN_OR_RETURN(extra, extra_text(capsule));
      return {};
    }
    if (!p.capsule_tags) return tl::unexpected(std::move(p.capsule_tags.error()));
    for (auto& tag : *p.capsule_tags) capsule.body.capsule_tags.push_back(std::move(tag));
    opened.push_back({std::move(p.engine), std::move(capsule)});
    return {};
  };
  auto start = [&](size_t index) -> SessionResult<void> {
    capsule::SealedCapsule& sealed = bundle.capsules[index];
    const capsule::CapsuleHeader& header = sealed.header;
    VLX_TRY(check_interrupt());
    // The token may run out while a long bundle is opened.
    VLX_TRY(ensure_token());

    models::CapsuleOpenRequest request{base::base64_encode(header.encrypted_dek),
                                       static_cast<int64_t>(header.kek_id)};
    const std::string name =
        header.domain_id != domain_id_ ? domain_id_ + "::" + read_context : read_context;
    VLX_ASSIGN_OR_RETURN(auto answer, read_cache_->open_capsule(access(), header.domain_id,
                                                                header.capsule_id, name, request));
    if (!answer) {
      denied.push_back(header.capsule_id);
      return {};
    }
    OpenedAnswer& open_answer = *answer;
    const auto& response = open_answer.response;

    secrets_->add_text(response.decryption_key);
    VLX_ASSIGN_OR_RETURN(capsule::AEADCiphertext key,
                         decode_data_key(response.decryption_key, secrets_.get()));
    Pending& next = pending.emplace_back();
    next.index = index;
    next.engine = std::move(open_answer.policy_engine);
    for (const auto& tag : response.capsule_tags) {
      if (index == 0 || !next.capsule_tags) break;
      auto converted = capsule::CapsuleTag::from_tag(tag);
      if (!converted) {
        next.capsule_tags = tl::unexpected(
            SessionError::capsule(SessionError::Cause::Bundle,
                                  "Failed to convert header to CBOR " + converted.error()));
        break;
      }
      next.capsule_tags->push_back(std::move(*converted));
    }
    // An answer without "disableReadLogging" is logged.
    const bool disable_read_logging =
        response.read_context_configuration.disable_read_logging.value_or(false);
    // A bundle this session imported itself is its own: each body is
    // decrypted where its ciphertext lies and never copied. A large body
    // is decoded in chunks on the pool as well.
    next.task = run_async(
        [&sealed, &next, &runner, in_place, key = std::move(key), token = response.open_token,
         disable_read_logging]() mutable {
          next.unsealed = in_place ? sealed.unseal_in_place(key.ciphertext, std::move(token),
                                                            disable_read_logging, runner)
                                   : sealed.unseal(key.ciphertext, std::move(token),
                                                   disable_read_logging, runner);
        },
        threads_);
    // On one thread each capsule is finished before the next is asked for.
    if (threads_ <= 1) {
      Pending done = std::move(pending.back());
      pending.pop_back();
      VLX_TRY(finish(done));
    }
    return {};
  };
  for (size_t index = 0; index < bundle.capsules.size(); ++index) {
    if (auto started = start(index); !started) {
      // A capsule before this one that failed to open comes first.
      for (Pending& p : pending) {
        if (auto done = finish(p); !done) return fail(std::move(done.error()));
      }
      return fail(std::move(started.error()));
    }
  }
  for (Pending& p : pending) {
    if (auto done = finish(p); !done) return fail(std::move(done.error()));
  }
  if (opened.empty()) {
    return fail(SessionError::capsule(SessionError::Cause::Policy,
                                      "No capsules were unsealed (access denied?)"));
  }
  if (auto same = check_columns(opened); !same) return fail(std::move(same.error()));

  SessionCapsule result(domain_id_, configuration_, std::move(opened), std::move(extra), secrets_,
                        identity_provider_name_);
  result.set_threads(threads_);
  return Opened{std::move(result), std::move(denied)};
}

}  // namespace virelantix::session
