#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <tuple>

#include "base/try.h"
#include "opawasm/context.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::uuid {

// "uuid.parse": the fields of a UUID written as 32 hexadecimal digits,
// optionally with dashes after the 8th, 12th, 16th and 20th
// (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx), that form between any two
// characters ({...}), or after "urn:uuid:" in any case. Always "version" and
// "variant"; for versions 1 and 2 also "time" (Unix nanoseconds),
// "clocksequence", "nodeid" (six hexadecimal bytes joined by "-") and
// "macvariables"; for version 2 also "id" and "domain". Any other text is
// undefined.
std::optional<nlohmann::json::object_t> parse(std::string uuid);

// The text of a random (version 4) UUID drawn from 16 bytes of `bits`.
std::string format_v4(std::array<uint8_t, 16> bits);

// "uuid.rfc4122": a random (version 4) UUID, remembered in the evaluation's
// value cache under the key ["uuid", k], so the same k gives the same UUID
// for the rest of the evaluation. The draw marks the evaluation as depending
// on chance, so its decision is not cached.
template <class Ctx>
Result<std::string> rfc4122(Ctx& ctx, std::string k) {
  const std::tuple<std::string, std::string> key{"uuid", std::move(k)};
  VLX_ASSIGN_OR_RETURN(std::optional<std::string> cached, ctx.template cache_get<std::string>(key));
  if (cached.has_value()) return *cached;
  std::array<uint8_t, 16> bits{};
  std::uniform_int_distribution<uint32_t> byte(0, 255);
  for (uint8_t& b : bits) b = static_cast<uint8_t>(byte(ctx.get_rng()));
  std::string v = format_v4(bits);
  VLX_TRY(ctx.cache_set(key, v));
  return v;
}

}  // namespace virelantix::opawasm::builtins::impls::uuid
