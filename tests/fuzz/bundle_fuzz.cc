// libFuzzer target: bundle import and key-object decoding from hostile bytes.
// Whatever decodes is exported again and unsealed with a fixed key, so the
// writers and the cipher path see fuzzer-shaped records too. The same bytes
// are also opened as a bundle file read capsule by capsule, which must
// accept and refuse as the import does, with the same texts, and read back
// the same headers and ciphertexts.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "capsule/bundle.h"
#include "capsule/key_object.h"

namespace {

using virelantix::capsule::BundleFile;
using virelantix::capsule::Bytes;
using virelantix::capsule::CapsuleBundle;

// The bytes in an anonymous file in memory, opened again through its path
// under /proc by BundleFile, and compared with what the import made of them.
void compare_file(std::span<const uint8_t> bytes,
                  const virelantix::capsule::CapsuleResult<CapsuleBundle>& imported) {
  static const int fd = ::memfd_create("bundle", 0);
  if (fd < 0) __builtin_trap();
  if (::ftruncate(fd, 0) != 0) __builtin_trap();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(done));
    if (n <= 0) __builtin_trap();
    done += static_cast<size_t>(n);
  }
  auto file = BundleFile::open("/proc/self/fd/" + std::to_string(fd));
  if (file.has_value() != imported.has_value()) __builtin_trap();
  if (!file) {
    if (file.error().to_string() != imported.error().to_string()) __builtin_trap();
    return;
  }
  const BundleFile& opened = **file;
  if (opened.header().domain_id != imported->header.domain_id ||
      opened.header().created_at != imported->header.created_at ||
      opened.capsules().size() != imported->capsules.size()) {
    __builtin_trap();
  }
  Bytes buffer;
  for (size_t k = 0; k < opened.capsules().size(); ++k) {
    const auto& want = imported->capsules[k];
    const auto& got = opened.capsules()[k].header;
    if (got.encrypted_dek != want.header.encrypted_dek || got.kek_id != want.header.kek_id ||
        got.domain_id != want.header.domain_id || got.capsule_id != want.header.capsule_id) {
      __builtin_trap();
    }
    auto ciphertext = opened.ciphertext(k, buffer);
    if (!ciphertext) __builtin_trap();
    const auto expected = want.ciphertext.span();
    if (!std::equal(ciphertext->begin(), ciphertext->end(), expected.begin(), expected.end())) {
      __builtin_trap();
    }
  }
}

void exercise(std::span<const uint8_t> bytes) {
  // The three import forms: copying out of borrowed bytes, viewing an owned
  // buffer, and viewing bytes that a keeper keeps.
  auto bundle = CapsuleBundle::import_from_bytes(bytes);
  auto shared = CapsuleBundle::import_from_bytes(Bytes(bytes.begin(), bytes.end()));
  auto viewed = CapsuleBundle::import_from_bytes(bytes, std::make_shared<int>(0));
  if (bundle.has_value() != shared.has_value()) __builtin_trap();
  if (bundle.has_value() != viewed.has_value()) __builtin_trap();
  if (!viewed && viewed.error().to_string() != bundle.error().to_string()) __builtin_trap();
  compare_file(bytes, bundle);
  if (!bundle) {
    (void)bundle.error().to_string();
    return;
  }
  (void)bundle->export_to_bytes();
  const Bytes key(32, 0x42);
  if (viewed->capsules.size() != bundle->capsules.size()) __builtin_trap();
  for (size_t i = 0; i < bundle->capsules.size(); ++i) {
    if (!(bundle->capsules[i].ciphertext == shared->capsules[i].ciphertext)) __builtin_trap();
    if (!(bundle->capsules[i].ciphertext == viewed->capsules[i].ciphertext)) __builtin_trap();
  }
  // Views outlive the bundle that handed them out.
  auto capsules = std::move(shared->capsules);
  shared = CapsuleBundle{};
  for (const auto& capsule : capsules) {
    auto opened = capsule.unseal(key, "t", false);
    if (opened) (void)opened->seal(key, {});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  exercise(input);
  // The same bytes behind a valid file header, so the search need not find
  // the magic before it reaches the bundle records.
  static const uint8_t kHeader[] = {0x82, 0x88, 0x18, 0xF9, 0x18, 0xD8, 0x18, 0x84, 0x18,
                                    0x53, 0x18, 0x90, 0x18, 0xC9, 0x02, 0x18, 0x68, 0x01};
  Bytes framed(kHeader, kHeader + sizeof kHeader);
  framed.insert(framed.end(), data, data + size);
  exercise(framed);
  (void)virelantix::capsule::deserialize_ciphertext(input);
  return 0;
}
