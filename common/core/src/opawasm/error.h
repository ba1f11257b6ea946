#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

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
using Result = tl::expected<T, ChainedError>;

inline tl::unexpected<ChainedError> fail(std::string message) {
  return tl::unexpected<ChainedError>(ChainedError(std::move(message)));
}

}  // namespace virelantix::opawasm
