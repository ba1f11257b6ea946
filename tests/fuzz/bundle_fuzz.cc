// libFuzzer target: bundle import and key-object decoding from hostile bytes.
// Whatever decodes is exported again and unsealed with a fixed key, so the
// writers and the cipher path see fuzzer-shaped records too.

#include <cstddef>
#include <cstdint>
#include <span>

#include "capsule/bundle.h"
#include "capsule/key_object.h"

namespace {

using virelantix::capsule::Bytes;
using virelantix::capsule::CapsuleBundle;

void exercise(std::span<const uint8_t> bytes) {
  // Both import forms: copying out of borrowed bytes, and viewing an owned
  // buffer.
  auto bundle = CapsuleBundle::import_from_bytes(bytes);
  auto shared = CapsuleBundle::import_from_bytes(Bytes(bytes.begin(), bytes.end()));
  if (bundle.has_value() != shared.has_value()) __builtin_trap();
  if (!bundle) {
    (void)bundle.error().to_string();
    return;
  }
  (void)bundle->export_to_bytes();
  const Bytes key(32, 0x42);
  for (size_t i = 0; i < bundle->capsules.size(); ++i) {
    if (!(bundle->capsules[i].ciphertext == shared->capsules[i].ciphertext)) __builtin_trap();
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
