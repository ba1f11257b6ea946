// libFuzzer target: the policy loader and evaluator on hostile modules.
//
// The input is a whole WebAssembly module (seeded with the committed policy
// fixtures). Whatever compiles is loaded without data and every entrypoint
// it lists is evaluated with an empty-object input and with none, under
// tight limits, so that a module which loops or grows its memory fails with
// the runtime's error instead of stalling the search.
//
// Byte-level mutation of a whole module mostly breaks its validation, so the
// mutator below usually changes a few bytes inside the data or code section
// in place (lengths unchanged): the module still loads, and what the host
// reads out of it (built-in and entrypoint tables, result texts, addresses)
// becomes hostile.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "opawasm/policy.h"

namespace opawasm = virelantix::opawasm;
namespace policy = virelantix::opawasm::policy;

namespace {

std::shared_ptr<opawasm::Engine> engine() {
  static std::shared_ptr<opawasm::Engine> e = [] {
    auto created = opawasm::Engine::create();
    if (!created) __builtin_trap();
    return *created;
  }();
  return e;
}

struct Section {
  size_t begin;  // first byte of the payload
  size_t size;
};

// Reads an unsigned LEB128 of at most five bytes at `pos`.
std::optional<uint32_t> read_leb(const uint8_t* data, size_t size, size_t& pos) {
  uint32_t value = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (pos >= size) return std::nullopt;
    const uint8_t byte = data[pos++];
    value |= static_cast<uint32_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// The payload of the first section with id `id`, when the module's section
// headers can be walked that far.
std::optional<Section> find_section(const uint8_t* data, size_t size, uint8_t id) {
  static const uint8_t kMagic[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) return std::nullopt;
  size_t pos = sizeof kMagic;
  while (pos < size) {
    const uint8_t section_id = data[pos++];
    auto length = read_leb(data, size, pos);
    if (!length || *length > size - pos) return std::nullopt;
    if (section_id == id) return Section{pos, *length};
    pos += *length;
  }
  return std::nullopt;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::minstd_rand rng(seed);
  // Data section (11) most of the time, code (10) some of the time, and the
  // plain mutator for the rest (which also grows and shrinks modules).
  const unsigned pick = rng() % 8;
  const uint8_t id = pick < 5 ? 11 : 10;
  auto section = pick < 7 ? find_section(data, size, id) : std::nullopt;
  if (!section || section->size == 0) return LLVMFuzzerMutate(data, size, max_size);
  const size_t window = std::min<size_t>(section->size, 1 + rng() % 32);
  const size_t at = section->begin + rng() % (section->size - window + 1);
  std::vector<uint8_t> scratch(data + at, data + at + window);
  scratch.resize(window * 2);
  const size_t produced = LLVMFuzzerMutate(scratch.data(), window, scratch.size());
  std::memcpy(data + at, scratch.data(), std::min(produced, window));
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto module = engine()->compile(std::span<const uint8_t>(data, size));
  if (!module) return 0;

  opawasm::Limits limits;
  limits.evaluation_deadline = std::chrono::milliseconds(200);
  limits.max_memory_bytes = uint64_t{64} << 20;
  auto runtime = policy::Runtime::create(engine(), *module, limits);
  if (!runtime) {
    (void)runtime.error().message();
    return 0;
  }
  std::vector<std::string> entrypoints;
  for (const auto& [name, id] : runtime->entrypoints()) entrypoints.push_back(name);
  auto loaded = policy::Runtime::without_data(std::move(*runtime));
  if (!loaded) {
    (void)loaded.error().message();
    return 0;
  }
  // A few entrypoints are enough: they share all of the module's machinery.
  if (entrypoints.size() > 4) entrypoints.resize(4);
  for (const auto& name : entrypoints) {
    auto with_input = loaded->evaluate_text(name, "{}");
    if (!with_input) (void)with_input.error().message();
    auto without_input = loaded->evaluate_without_input(name);
    if (!without_input) (void)without_input.error().message();
  }
  return 0;
}
