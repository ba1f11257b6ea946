#pragma once

// The client error of every service operation, apis::Error<E>, generic over
// the operation's error enumeration E, and ResponseContent<E>, the error
// answer that it carries for a status from 400 to 599.

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <variant>

#include "apis/http_client.h"
#include "apis/status.h"
#include "base/debug_str.h"
#include "models/json_record.h"

namespace virelantix::apis {

// An I/O failure. No operation produces one; the variant exists because
// callers match on all four.
struct IoError {
  std::string message;
  std::string text() const { return message; }
  std::string debug() const { return "IoError(" + base::debug_str(message) + ")"; }
};

// An error answer: the status, the whole body text, and the body decoded as
// the operation's error enumeration when the body is one JSON value.
template <class E>
struct ResponseContent {
  std::uint16_t status = 0;
  std::string content;
  std::optional<E> entity;

  // ResponseContent { status: 404, content: "...", entity: Some(...) }
  std::string debug() const {
    std::string out = "ResponseContent { status: ";
    out += std::to_string(status);
    out += ", content: ";
    base::append_debug_str(out, content);
    out += ", entity: ";
    if (entity) {
      out += "Some(";
      out += entity->debug();
      out += ")";
    } else {
      out += "None";
    }
    out += " }";
    return out;
  }
};

enum class ErrorKind { Transport, Decode, Io, ResponseError };

template <class E>
class Error {
 public:
  using Entity = E;

  static Error transport(HttpError e) { return Error(std::in_place, std::move(e)); }
  static Error decode(models::JsonError e) { return Error(std::in_place, std::move(e)); }
  static Error io(IoError e) { return Error(std::in_place, std::move(e)); }
  static Error response_error(ResponseContent<E> e) { return Error(std::in_place, std::move(e)); }

  ErrorKind kind() const { return static_cast<ErrorKind>(value_.index()); }

  // Null unless the error is of that variant.
  const HttpError* as_transport() const { return std::get_if<HttpError>(&value_); }
  const models::JsonError* as_decode() const { return std::get_if<models::JsonError>(&value_); }
  const IoError* as_io() const { return std::get_if<IoError>(&value_); }
  const ResponseContent<E>* as_response_error() const {
    return std::get_if<ResponseContent<E>>(&value_);
  }

  // Whether the caller's deadline ended the call, as opposed to any other
  // transport failure.
  bool is_timeout() const {
    const HttpError* t = as_transport();
    return t != nullptr && t->is_timeout();
  }
  // Whether the caller stopped the call (CallOptions::should_stop).
  bool is_stopped() const {
    const HttpError* t = as_transport();
    return t != nullptr && t->is_stopped();
  }
  // The status of an error answer.
  std::optional<std::uint16_t> status() const {
    if (const auto* r = as_response_error()) return r->status;
    return std::nullopt;
  }

  // "error in <layer>: <detail>". An error answer's detail is its status
  // and reason phrase only: never the body, which may echo request data.
  std::string text() const {
    switch (kind()) {
      case ErrorKind::Transport:
        return "error in HTTP: " + as_transport()->text();
      case ErrorKind::Decode:
        return "error in JSON: " + as_decode()->to_string();
      case ErrorKind::Io:
        return "error in IO: " + as_io()->text();
      case ErrorKind::ResponseError:
        return "error in response: status code " + status_text(as_response_error()->status);
    }
    return {};
  }

  // "<Variant>(<debug form of what it holds>)"
  std::string debug() const {
    switch (kind()) {
      case ErrorKind::Transport:
        return "Transport(" + as_transport()->debug() + ")";
      case ErrorKind::Decode: {
        const auto& d = *as_decode();
        return "Decode(Error(" + base::debug_str(d.message) + ", line: " + std::to_string(d.line) +
               ", column: " + std::to_string(d.column) + "))";
      }
      case ErrorKind::Io:
        return "Io(" + as_io()->debug() + ")";
      case ErrorKind::ResponseError:
        return "ResponseError(" + as_response_error()->debug() + ")";
    }
    return {};
  }

 private:
  // Tagged, so that it never competes with the copy constructor.
  template <class T>
  Error(std::in_place_t, T&& v) : value_(std::forward<T>(v)) {}

  // Index order is ErrorKind's order.
  std::variant<HttpError, models::JsonError, IoError, ResponseContent<E>> value_;
};

}  // namespace virelantix::apis
