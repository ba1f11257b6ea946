#pragma once

// How the capsule layer spreads one piece of work over threads without
// owning any: the caller (the session, with its worker pool) hands it a
// Runner. A default Runner runs everything on the calling thread, in order.

#include <cstddef>
#include <functional>

namespace virelantix::capsule {

struct Runner {
  // The threads `run` may use at once, the caller's own included (at least 1).
  size_t width = 1;
  // Runs body(i) for every i in [0, n), each exactly once, possibly several
  // at once; returns when all have ended, rethrowing the first exception a
  // body threw. Empty: on the calling thread, in rising order.
  std::function<void(size_t n, const std::function<void(size_t)>& body)> run;

  void operator()(size_t n, const std::function<void(size_t)>& body) const {
    if (run && width > 1 && n > 1) {
      run(n, body);
      return;
    }
    for (size_t i = 0; i < n; ++i) body(i);
  }
};

}  // namespace virelantix::capsule
