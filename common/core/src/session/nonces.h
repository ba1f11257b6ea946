#pragma once

// Nonces counted per data key.
//
// AES-256-GCM must never see one (data key, nonce) pair twice. The service
// may hand out one data key in several create answers (two capsule ids, two
// sessions), so nonces are counted per data key, not per answer: a key met
// again, in whatever answer, continues its sequence. A key is known by the
// SHA-256 of its bytes; the bytes themselves are not kept.
//
//   nonce = prefix (8 bytes, big-endian) || counter (4 bytes, big-endian)
//
// Invariants:
// - In the process that loaded the engine, a key starts at prefix 0 and
//   counter 0, so its nonces read 0, 1, 2, ... as 12-byte counters.
// - Memory is bounded: at most `capacity` keys are remembered, the least
//   recently used forgotten first. Once a key has been forgotten any new
//   key may be one met before, so new keys start under a fresh random
//   non-zero prefix instead (drawn again whenever a key of the current
//   prefix is forgotten).
// - A forked child shares nothing with its parent, which goes on counting:
//   the child forgets every key and starts its keys under a fresh random
//   prefix. Prefixes are 64 random bits from the operating system, so two
//   processes meet under one prefix with negligible probability.
// - A key whose counter is used up moves to a fresh random prefix.
//
// The registry of the process (next_nonce) serves every session; its lock
// is held only for the lookup and the step, and a fork waits for it (the
// rules after fork(): session.h).

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/lru_cache.h"
#include "capsule/capsule.h"

namespace virelantix::session {

// SHA-256 of a data key's bytes.
using DataKeyId = std::array<uint8_t, 32>;

DataKeyId data_key_id(std::span<const uint8_t> key);

struct DataKeyIdHash {
  size_t operator()(const DataKeyId& id) const;
};

class NonceRegistry {
 public:
  struct Sequence {
    uint64_t prefix = 0;
    uint64_t next = 0;  // the counter of the next nonce; 2^32 when used up
  };

  // Prefix 0 is used only in the process `zero_prefix_process`.
  NonceRegistry(size_t capacity, pid_t zero_prefix_process);

  // The next nonce under `key`. Not thread-safe: callers lock.
  capsule::Nonce next(const DataKeyId& key);

  // The sequence of `key`, without counting as a use (tests).
  Sequence* peek(const DataKeyId& key);
  uint64_t current_prefix() const { return prefix_; }

 private:
  void claim_for_this_process();
  void fresh_prefix();

  base::LruCache<DataKeyId, Sequence, DataKeyIdHash> sequences_;
  uint64_t prefix_;
  pid_t owner_;
};

// The next nonce under `key` from the registry of this process.
capsule::Nonce next_nonce(const DataKeyId& key);

}  // namespace virelantix::session
