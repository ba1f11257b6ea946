#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "base/try.h"
#include "opawasm/context.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::rand {

// "rand.intn": an integer drawn uniformly from 0 <= v < n and remembered in
// the evaluation's value cache under the key ["rand", str, n], so the same
// text and bound give the same number for the rest of the evaluation. A bound
// of 0 gives 0 without touching the cache or the generator; a negative bound
// fails.
template <class Ctx>
Result<int64_t> intn(Ctx& ctx, std::string str, int64_t n) {
  if (n == 0) return 0;
  if (n < 0) return fail("rand.intn: n must be a positive integer");
  const std::tuple<std::string, std::string, int64_t> key{"rand", std::move(str), n};
  VLX_ASSIGN_OR_RETURN(std::optional<int64_t> cached, ctx.template cache_get<int64_t>(key));
  if (cached.has_value()) return *cached;
  std::uniform_int_distribution<int64_t> below_n(0, n - 1);
  const int64_t v = below_n(ctx.get_rng());
  VLX_TRY(ctx.cache_set(key, v));
  return v;
}

}  // namespace virelantix::opawasm::builtins::impls::rand
