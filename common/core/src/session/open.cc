// Opening bundles: Session::from_raw, Session::from_file and Session::open.
//
// Every capsule of the bundle is opened at the service (or from the read
// cache) in the domain of its own header, decrypted with the answer's key to
// check it, and paired with the answer's policy engine; the opened bundle
// keeps the key and where the ciphertext lies, never the plaintext. Capsule 0 is the extras capsule:
// it gives the extra text and is then dropped. The service may refuse a
// capsule (401); refused capsules are reported by id.

#include <algorithm>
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

// The ciphertext bytes that the capsules checked side by side may come to.
constexpr uint64_t kOpenBytes = uint64_t{128} << 20;

// A data capsule's buffer is readied ahead of its key from this size on.
constexpr uint64_t kReadyAheadMin = uint64_t{1} << 20;

// Column count and names of every data capsule must equal the first one's:
// the reader returns all rows under the first capsule's column names.
SessionResult<void> check_columns(const std::vector<SessionCapsule::OpenedCapsule>& opened) {
  if (opened.empty()) return {};
  const auto& first = opened.front().columns;
  for (size_t i = 1; i < opened.size(); ++i) {
    const auto& columns = opened[i].columns;
    const bool same = columns.size() == first.size() &&
                      std::equal(columns.begin(), columns.end(), first.begin(),
                                 [](const auto& a, const auto& b) { return a.name == b.name; });
    if (!same) {
      return tl::unexpected(
          SessionError::capsule(SessionError::Cause::Bundle,
                                "capsule " + opened[i].header.capsule_id +
                                    " does not have the columns of the bundle's first data capsule"));
    }
  }
  return {};
}

// The capsules of a bundle in memory, their ciphertexts viewed where they
// lie.
std::vector<SessionCapsule::OpenedCapsule> sealed_capsules(capsule::CapsuleBundle bundle) {
  std::vector<SessionCapsule::OpenedCapsule> out(bundle.capsules.size());
  for (size_t k = 0; k < out.size(); ++k) {
    out[k].header = std::move(bundle.capsules[k].header);
    out[k].ciphertext.bytes = std::move(bundle.capsules[k].ciphertext);
  }
  return out;
}

}  // namespace

SessionResult<Session::Opened> Session::open_imported(
    capsule::CapsuleResult<capsule::CapsuleBundle> bundle, const std::string& read_context) {
  if (!bundle) {
    return scrubbed<Opened>(tl::unexpected(SessionError::stream_read(
        "Failed to read bundle from bytes " + bundle.error().to_string())));
  }
  return open_bundle(sealed_capsules(std::move(*bundle)), read_context);
}

SessionResult<Session::Opened> Session::from_raw(capsule::Bytes bytes,
                                                 const std::string& read_context) {
  return open_imported(capsule::CapsuleBundle::import_from_bytes(std::move(bytes)), read_context);
}

SessionResult<Session::Opened> Session::from_raw(std::span<const uint8_t> bytes,
                                                 std::shared_ptr<const void> keeper,
                                                 const std::string& read_context) {
  return open_imported(capsule::CapsuleBundle::import_from_bytes(bytes, std::move(keeper)),
                       read_context);
}

SessionResult<Session::Opened> Session::from_file(const std::string& path,
                                                  const std::string& read_context) {
  // The ciphertexts stay in the file: each is read when it is needed.
  auto file = capsule::BundleFile::open(path);
  if (!file) {
    return scrubbed<Opened>(tl::unexpected(SessionError::stream_read(
        "Failed to read bundle from disk " + file.error().to_string())));
  }
  std::vector<SessionCapsule::OpenedCapsule> capsules((*file)->capsules().size());
  for (size_t k = 0; k < capsules.size(); ++k) {
    capsules[k].header = (*file)->capsules()[k].header;
    capsules[k].ciphertext.file = *file;
    capsules[k].ciphertext.index = k;
  }
  return open_bundle(std::move(capsules), read_context);
}

SessionResult<Session::Opened> Session::open(capsule::CapsuleBundle bundle,
                                             const std::string& read_context) {
  // The caller may hold copies of the bundle: its ciphertexts are only
  // read.
  return open_bundle(sealed_capsules(std::move(bundle)), read_context);
}

// One capsule of a bundle being opened: the service's answer, asked on the
// calling thread in bundle order, then the capsule checked on the pool.
struct Session::Opening {
  bool denied = false;
  std::optional<SessionError> failure;  // of the asking
  PolicyEngineHandle engine;
  SessionResult<std::vector<capsule::CapsuleTag>> capsule_tags;  // the answer's
  SessionCapsule::Key key;
  SecretRegistry::Hold key_hold;
  std::string open_token;
  bool disable_read_logging = false;
  // What checking the capsule found: none when it was not checked, else the
  // failure to unseal it or, of the stored body, what a read needs.
  struct Checked {
    std::vector<capsule::CapsuleTag> capsule_tags;
    std::vector<capsule::Column> columns;
    uint64_t rows = 0, cells = 0, data_bytes = 0, spans = 0, tags = 0;
    std::optional<SessionResult<std::string>> extra;  // of the extras capsule
  };
  std::optional<capsule::CapsuleResult<Checked>> checked;
  // The body's buffer readied ahead of the check (ready_sealed_body), when
  // it was: filled by `readying`, which the check waits for.
  std::optional<ReadySealedBody> ready;
  std::unique_ptr<PoolTask> readying;

  // Decrypts the body, checks its tag, decodes it and keeps what a read
  // needs; the plaintext is dropped (its buffer serves the thread's next
  // capsule). A data capsule's rows are decoded a run at a time, never into
  // the table of the whole body; a large body is decrypted in stretches and
  // decoded in runs on the pool as well.
  void check(const SessionCapsule::OpenedCapsule& sealed, bool extras,
             const capsule::Runner& runner) {
    if (denied) return;
    Checked c;
    if (extras) {
      auto body = unseal_body(sealed.ciphertext, key.bytes(), runner);
      if (!body) {
        checked = tl::unexpected(std::move(body.error()));
        return;
      }
      capsule::Capsule whole;
      whole.header = sealed.header;
      whole.body = std::move(*body);
      c.extra = extra_text(whole);
    } else {
      if (readying) readying->wait();
      auto shape = ready ? check_sealed_body(std::move(*ready), key.bytes(), runner)
                         : check_sealed_body(sealed.ciphertext, key.bytes(), runner);
      if (!shape) {
        checked = tl::unexpected(std::move(shape.error()));
        return;
      }
      c.rows = shape->rows;
      c.cells = shape->cells;
      c.data_bytes = shape->data_bytes;
      c.spans = shape->spans;
      c.tags = shape->tags;
      c.capsule_tags = std::move(shape->capsule_tags);
      c.columns = std::move(shape->columns);
    }
    checked = std::move(c);
  }

  // The capsule as the opened bundle keeps it: the extra text of capsule 0
  // (`extras`), the others paired with their policy engines.
  SessionResult<void> keep(bool extras, SessionCapsule::OpenedCapsule& sealed,
                           std::vector<SessionCapsule::OpenedCapsule>& opened,
                           std::string& extra) {
    if (denied) return {};
    if (!*checked) {
      return tl::unexpected(
          SessionError::capsule(SessionError::Cause::Integrity,
                                "Failed to unseal capsule: " + checked->error().to_string()));
    }
    Checked& c = **checked;
    if (extras) {
      if (!*c.extra) return tl::unexpected(std::move(c.extra->error()));
      extra = std::move(**c.extra);
      return {};
    }
    if (!capsule_tags) return tl::unexpected(std::move(capsule_tags.error()));
    for (auto& tag : *capsule_tags) c.capsule_tags.push_back(std::move(tag));
    sealed.engine = std::move(engine);
    sealed.key = std::move(key);
    sealed.key_hold = std::move(key_hold);
    sealed.capsule_tags = std::move(c.capsule_tags);
    sealed.columns = std::move(c.columns);
    sealed.open_token = std::move(open_token);
    sealed.disable_read_logging = disable_read_logging;
    sealed.rows = c.rows;
    sealed.cells = c.cells;
    sealed.data_bytes = c.data_bytes;
    sealed.spans = c.spans;
    sealed.tags = c.tags;
    opened.push_back(std::move(sealed));
    return {};
  }
};

SessionResult<void> Session::ask_to_open(Opening& opening, const capsule::CapsuleHeader& header,
                                         bool extras, const std::string& read_context) {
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
    opening.denied = true;
    return {};
  }
  OpenedAnswer& open_answer = *answer;
  const auto& response = open_answer.response;

  secrets_->add_text(response.decryption_key);
  VLX_ASSIGN_OR_RETURN(auto key, decode_data_key(response.decryption_key, secrets_.get()));
  opening.key = SessionCapsule::Key(std::move(key.ciphertext));
  // Remembered for as long as the opened capsule keeps the key.
  opening.key_hold = secrets_->hold_data_key(response.decryption_key);
  opening.engine = std::move(open_answer.policy_engine);
  for (const auto& tag : response.capsule_tags) {
    if (extras || !opening.capsule_tags) break;
    auto converted = capsule::CapsuleTag::from_tag(tag);
    if (!converted) {
      opening.capsule_tags = tl::unexpected(
          SessionError::capsule(SessionError::Cause::Bundle,
                                  "Failed to convert header to CBOR " + converted.error()));
      break;
    }
    opening.capsule_tags->push_back(std::move(*converted));
  }
  opening.open_token = response.open_token;
  // An answer without "disableReadLogging" is logged.
  opening.disable_read_logging =
      response.read_context_configuration.disable_read_logging.value_or(false);
  return {};
}

SessionResult<Session::Opened> Session::open_bundle(
    std::vector<SessionCapsule::OpenedCapsule> capsules, const std::string& read_context) {
  auto fail = [&](SessionError e) { return scrubbed<Opened>(tl::unexpected(std::move(e))); };
  if (auto t = ensure_token(); !t) return fail(std::move(t.error()));

  // The service is asked about one capsule after another on this thread;
  // the bodies are checked (decrypted, authenticated, decoded and dropped)
  // on the pool meanwhile, each capsule on its own, and taken in bundle
  // order. A failure is the one of the first capsule in bundle order that
  // failed, with the text one thread gives; the capsules after it may have
  // been asked about. On one thread each capsule is checked and taken
  // before the next is asked for.
  // A large body is also decrypted in stretches and decoded in chunks over
  // the pool, as wide as the pool is shared among the bundle's data capsules
  // (the first capsule, the extras, is small): one big capsule gets every
  // thread, many capsules one each.
  const size_t count = capsules.size();
  const size_t data_capsules = std::max<size_t>(count, 2) - 1;
  const capsule::Runner runner = pool_runner(std::max<size_t>(threads_ / data_capsules, 1));
  std::vector<Opening> openings(count);
  std::vector<SessionCapsule::OpenedCapsule> opened;
  std::vector<std::string> denied;
  std::string extra;
  std::optional<SessionError> refused;
  // Each capsule checked at once holds its plaintext and decoded rows
  // until its check ends: as many lanes as kOpenBytes of the bundle's
  // largest ciphertexts fill, so that opening a bundle of many large
  // capsules takes bounded memory on any number of threads.
  uint64_t largest = 1;
  for (const auto& c : capsules) largest = std::max(largest, c.ciphertext.size());
  OrderedSteps steps;
  steps.threads = std::clamp<size_t>(static_cast<size_t>(kOpenBytes / largest), 1,
                                     std::max<size_t>(threads_, 1));
  steps.window = std::max<size_t>(count, 1);
  steps.begin = [&](size_t k) {
    auto asked = ask_to_open(openings[k], capsules[k].header, k == 0, read_context);
    if (!asked) openings[k].failure = std::move(asked.error());
    if (openings[k].denied) denied.push_back(capsules[k].header.capsule_id);
    return asked.has_value();
  };
  steps.make = [&](const OrderedChunk& chunk) {
    openings[chunk.index()].check(capsules[chunk.index()], chunk.index() == 0, runner);
    return true;  // a check that failed is reported in order, by take
  };
  steps.take = [&](size_t k) {
    auto kept = openings[k].keep(k == 0, capsules[k], opened, extra);
    if (!kept) refused = std::move(kept.error());
    return kept.has_value();
  };
  // The first data capsule's buffer is readied (faulted in, its ciphertext
  // read from the file) on the pool while this thread asks the service
  // about the capsules before it and about itself: the body's key is all
  // its check then waits for. It counts as that capsule's lane.
  if (threads_ > 1 && count > 1 && capsules[1].ciphertext.size() >= kReadyAheadMin) {
    Opening& first = openings[1];
    first.readying = run_async(
        [&first, &ciphertext = capsules[1].ciphertext, &runner] {
          first.ready = ready_sealed_body(ciphertext, runner);
        },
        threads_);
  }
  const OrderedEnd end = run_in_order(count, steps);
  if (end.why == OrderedEnd::Why::Failed) return fail(std::move(*openings[end.taken].failure));
  if (refused) return fail(std::move(*refused));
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
