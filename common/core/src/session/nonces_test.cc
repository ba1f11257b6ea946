#include "session/nonces.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

namespace virelantix::session {
namespace {

using capsule::Nonce;

DataKeyId key(uint8_t n) {
  const std::vector<uint8_t> bytes(32, n);
  return data_key_id(bytes);
}

Nonce counter(uint32_t n) {
  Nonce nonce{};
  for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return nonce;
}

uint64_t prefix_of(const Nonce& nonce) {
  uint64_t prefix = 0;
  for (int i = 0; i < 8; ++i) prefix = (prefix << 8) | nonce[i];
  return prefix;
}

TEST(NonceRegistry, EachKeyCountsFromZeroInTheLoadingProcess) {
  NonceRegistry registry(16, ::getpid());
  EXPECT_EQ(registry.next(key(1)), counter(0));
  EXPECT_EQ(registry.next(key(2)), counter(0));
  EXPECT_EQ(registry.next(key(1)), counter(1));
  EXPECT_EQ(registry.next(key(1)), counter(2));
  EXPECT_EQ(registry.next(key(2)), counter(1));
  EXPECT_NE(data_key_id(std::vector<uint8_t>(31, 1)), key(1));
}

TEST(NonceRegistry, AnotherProcessStartsUnderARandomPrefix) {
  NonceRegistry registry(16, ::getpid() + 1);
  const Nonce first = registry.next(key(1));
  EXPECT_NE(prefix_of(first), 0u);
  EXPECT_EQ(registry.next(key(1)), [&] {
    Nonce n = first;
    n[11] = 1;
    return n;
  }());
}

// Keys forgotten and met again, in any order: no (key, nonce) pair twice.
TEST(NonceRegistry, AForgottenKeyNeverStartsOver) {
  NonceRegistry registry(3, ::getpid());
  std::mt19937 draw(7);
  std::set<std::pair<DataKeyId, Nonce>> used;
  std::set<uint64_t> prefixes;
  for (int i = 0; i < 3000; ++i) {
    const DataKeyId k = key(static_cast<uint8_t>(draw() % 10));
    const Nonce nonce = registry.next(k);
    ASSERT_TRUE(used.emplace(k, nonce).second) << "draw " << i;
    prefixes.insert(prefix_of(nonce));
  }
  EXPECT_GT(prefixes.size(), 1u);  // keys were forgotten and the prefix moved on
}

TEST(NonceRegistry, AUsedUpCounterMovesToAFreshPrefix) {
  NonceRegistry registry(16, ::getpid());
  registry.next(key(1));
  registry.peek(key(1))->next = 0xFFFFFFFF;
  Nonce last = counter(0xFFFFFFFF);
  EXPECT_EQ(registry.next(key(1)), last);
  const Nonce moved = registry.next(key(1));
  EXPECT_NE(prefix_of(moved), 0u);
  EXPECT_EQ(std::vector<uint8_t>(moved.begin() + 8, moved.end()), std::vector<uint8_t>(4, 0));
  // Other keys go on under the prefix in force.
  EXPECT_EQ(registry.next(key(2)), counter(0));
}

TEST(NonceRegistry, AForkedChildNeverRepeatsItsParent) {
  NonceRegistry registry(16, ::getpid());
  registry.next(key(1));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A key the parent knows and one it will meet after the fork.
    const Nonce nonces[] = {registry.next(key(1)), registry.next(key(2)), registry.next(key(2))};
    const bool ok = ::write(fds[1], nonces, sizeof nonces) == sizeof nonces;
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  Nonce from_child[3];
  ASSERT_EQ(::read(fds[0], from_child, sizeof from_child), ssize_t(sizeof from_child));
  ::close(fds[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The parent goes on under prefix 0; every nonce of the child is under a
  // prefix of its own.
  EXPECT_EQ(registry.next(key(1)), counter(1));
  EXPECT_EQ(registry.next(key(2)), counter(0));
  for (const Nonce& nonce : from_child) EXPECT_NE(prefix_of(nonce), 0u);
  EXPECT_EQ(prefix_of(from_child[1]), prefix_of(from_child[2]));
  EXPECT_EQ(from_child[2][11], from_child[1][11] + 1);  // and counts too
}

}  // namespace
}  // namespace virelantix::session
