#include "session/nonces.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include "base/digest.h"

namespace virelantix::session {
namespace {

constexpr uint64_t kCounterEnd = uint64_t{1} << 32;

// Keys the process remembers: about 150 bytes each with the map's overhead.
constexpr size_t kProcessCapacity = 4096;

// The process that loaded the engine: the only one whose keys start at
// prefix 0. Set when the library is loaded, so that a parent that first
// writes after a fork is still told apart from its child.
const pid_t g_loaded_in = ::getpid();

std::mutex g_mutex;
NonceRegistry* g_registry = nullptr;  // never destroyed: used until exit

// A fork keeps the mutex as it was; make sure no other thread holds it then.
void lock_for_fork() { g_mutex.lock(); }
void unlock_after_fork() { g_mutex.unlock(); }

uint64_t random_prefix() {
  std::random_device device;
  uint64_t prefix = 0;
  while (prefix == 0) prefix = (uint64_t{device()} << 32) | device();
  return prefix;
}

}  // namespace

DataKeyId data_key_id(std::span<const uint8_t> key) { return base::sha256(key); }

size_t DataKeyIdHash::operator()(const DataKeyId& id) const {
  size_t h = 0;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

NonceRegistry::NonceRegistry(size_t capacity, pid_t zero_prefix_process)
    : sequences_(std::max<size_t>(capacity, 1)),
      prefix_(::getpid() == zero_prefix_process ? 0 : random_prefix()),
      owner_(::getpid()) {}

void NonceRegistry::fresh_prefix() { prefix_ = random_prefix(); }

void NonceRegistry::claim_for_this_process() {
  const pid_t pid = ::getpid();
  if (pid == owner_) return;
  // The parent goes on counting the keys it knows, and any key it meets
  // later starts at its own prefix: nothing of its sequences can be reused.
  sequences_.take_all();
  fresh_prefix();
  owner_ = pid;
}

NonceRegistry::Sequence* NonceRegistry::peek(const DataKeyId& key) {
  claim_for_this_process();
  return const_cast<Sequence*>(sequences_.peek(key));
}

capsule::Nonce NonceRegistry::next(const DataKeyId& key) {
  claim_for_this_process();
  Sequence* sequence = sequences_.get_mut(key);
  if (sequence == nullptr) {
    // No key of the current prefix has been forgotten yet (that would have
    // changed the prefix), so `key` is new to it.
    auto dropped = sequences_.put(key, Sequence{prefix_, 0});
    // The forgotten key may come back and must not start again where it
    // started before.
    if (dropped && dropped->second.prefix == prefix_) fresh_prefix();
    sequence = sequences_.get_mut(key);
  }
  if (sequence->next == kCounterEnd) *sequence = Sequence{random_prefix(), 0};

  capsule::Nonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(sequence->prefix >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<uint8_t>(sequence->next >> (24 - 8 * i));
  ++sequence->next;
  return nonce;
}

capsule::Nonce next_nonce(const DataKeyId& key) {
  static const bool registered = [] {
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    return true;
  }();
  (void)registered;
  std::lock_guard lock(g_mutex);
  if (g_registry == nullptr) g_registry = new NonceRegistry(kProcessCapacity, g_loaded_in);
  return g_registry->next(key);
}

}  // namespace virelantix::session
