#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"

namespace virelantix::opawasm {

// The error value of the policy runtime and of the built-in functions: an
// outermost message over an optional chain of causes. Adding context puts a
// new message on top and keeps the old error beneath it. The text form is the
// outermost message alone; the whole chain stays available for inspection.
class ChainedError {
 public:
  explicit ChainedError(std::string message) : message_(std::move(message)) {}

  // The text form: the outermost message only.
  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }

  // The error beneath this one, or null.
  const ChainedError* cause() const { return cause_.get(); }

  // A new error whose message is `message` and whose cause is this error.
  ChainedError context(std::string message) const& {
    ChainedError outer(std::move(message));
    outer.cause_ = std::make_shared<const ChainedError>(*this);
    return outer;
  }
  ChainedError context(std::string message) && {
    ChainedError outer(std::move(message));
    outer.cause_ = std::make_shared<const ChainedError>(std::move(*this));
    return outer;
  }

  // Every message from the outermost down to the root cause.
  std::vector<std::string> chain() const {
    std::vector<std::string> out;
    for (const ChainedError* e = this; e != nullptr; e = e->cause()) out.push_back(e->message_);
    return out;
  }

  // True when any message in the chain equals `text`.
  bool chain_contains(const std::string& text) const {
    for (const ChainedError* e = this; e != nullptr; e = e->cause())
      if (e->message_ == text) return true;
    return false;
  }

 private:
  std::string message_;
  std::shared_ptr<const ChainedError> cause_;
};

template <class T>
using Result = base::Result<T, ChainedError>;

inline tl::unexpected<ChainedError> fail(std::string message) {
  return tl::unexpected<ChainedError>(ChainedError(std::move(message)));
}

// Messages may quote text that a module or the service chose (an abort text,
// a trap report, an argument); an error that leaves the runtime has each
// message made valid UTF-8 (each ill-formed part as U+FFFD) and, when longer
// than this many bytes plus room for the marker, cut to at most this many
// followed by "... (N bytes in all)", N counting the bytes as they came. So
// no such text can grow a message without bound or make it unreadable as
// text, and a message that has been bounded once stays as it is.
inline constexpr size_t kMessageLimit = 4096;
inline constexpr size_t kMarkerRoom = 40;  // "... (N bytes in all)" for any N

// `text` repaired and cut as above.
inline std::string bounded_text(std::string_view text) {
  if (text.size() <= kMessageLimit + kMarkerRoom) {
    return base::utf8::is_valid(text) ? std::string(text) : base::utf8::lossy(text);
  }
  // Repairing never shortens, so the first kMessageLimit repaired bytes come
  // from the first kMessageLimit raw ones; the 4 beyond them decide whether
  // the last sequence is whole.
  return base::utf8::clip(base::utf8::lossy(text.substr(0, kMessageLimit + 4)), kMessageLimit,
                          text.size());
}

// `err` with every message of its chain cut and repaired as above.
inline ChainedError bounded(const ChainedError& err) {
  std::vector<std::string> chain = err.chain();
  ChainedError out(bounded_text(chain.back()));
  for (size_t i = chain.size() - 1; i-- > 0;) out = std::move(out).context(bounded_text(chain[i]));
  return out;
}

template <class T>
Result<T> bounded(Result<T> r) {
  if (!r) return tl::unexpected(bounded(r.error()));
  return r;
}

}  // namespace virelantix::opawasm
