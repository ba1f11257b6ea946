#pragma once

// The per-operation error enumerations: what the body of an error answer
// decodes to. A variant is chosen by the body's shape alone, never by the
// status: the parsed body is offered to the variants in declaration order
// and the first that accepts it wins. UnknownValue, always last, accepts any
// JSON value, so decoding fails only when the body is not one JSON value.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/conflict_error.h"
#include "models/error.h"
#include "models/invalid_request_error.h"
#include "models/json_record.h"
#include "models/resource_exhausted_error.h"
#include "models/resource_not_found_error.h"
#include "models/unauthorized_error.h"

namespace virelantix::apis {

// Debug form of a generic JSON value: Null, Bool(true), Number(1.5),
// String("x"), Array [..], Object {"k": ..} (members in key order).
std::string json_debug(const nlohmann::json& value);

namespace variants {

// A variant that holds one error body record: it accepts a value when the
// record can be read from it, and prints as the record's debug form.
template <class Self, class Record>
struct HoldsRecord {
  Record value;
  static std::optional<Self> accept(const models::JsonValue& v) {
    auto r = models::from_json_value<Record>(v);
    if (!r) return std::nullopt;
    Self self;
    self.value = std::move(*r);
    return self;
  }
  std::string debug() const { return models::debug_form(value); }
};

struct Status400 : HoldsRecord<Status400, models::InvalidRequestError> {
  static constexpr std::string_view kName = "Status400";
};
struct Status401 : HoldsRecord<Status401, models::UnauthorizedError> {
  static constexpr std::string_view kName = "Status401";
};

// Holds nothing; accepts exactly the empty array.
struct Status403 {
  static constexpr std::string_view kName = "Status403";
  static std::optional<Status403> accept(const models::JsonValue& v) {
    const auto* array = std::get_if<models::JsonValue::Array>(&v.data);
    if (array != nullptr && array->empty()) return Status403{};
    return std::nullopt;
  }
};

struct Status404 : HoldsRecord<Status404, models::ResourceNotFoundError> {
  static constexpr std::string_view kName = "Status404";
};
struct Status409 : HoldsRecord<Status409, models::ConflictError> {
  static constexpr std::string_view kName = "Status409";
};
struct Status429 : HoldsRecord<Status429, models::ResourceExhaustedError> {
  static constexpr std::string_view kName = "Status429";
};
struct DefaultResponse : HoldsRecord<DefaultResponse, models::Error> {
  static constexpr std::string_view kName = "DefaultResponse";
};

// Any JSON value, unchanged. Held as the parsed value, so that naming the
// enumerations does not compile nlohmann; printed as its generic form.
struct UnknownValue {
  static constexpr std::string_view kName = "UnknownValue";
  models::JsonValue value;
  static std::optional<UnknownValue> accept(const models::JsonValue& v) { return UnknownValue{v}; }
  std::string debug() const;
};

}  // namespace variants

// The shared machinery of the eight enumerations.
template <class Derived, class... Variants>
struct ErrorEnumeration {
  std::variant<Variants...> value;

  // The body text of an error answer, decoded; nothing when the text is not
  // exactly one JSON value (the reason is not kept).
  static std::optional<Derived> decode_body(std::string_view text) {
    auto parsed = models::parse_json_value(text);
    if (!parsed) return std::nullopt;
    return decode_value(*parsed);
  }

  static Derived decode_value(const models::JsonValue& v) {
    std::optional<Derived> out;
    // Left to right, stopping at the first variant that accepts.
    (void)((out = try_variant<Variants>(v)).has_value() || ...);
    return std::move(*out);
  }

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }

  std::string_view variant_name() const {
    return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kName; }, value);
  }

  // "<Variant>(<debug form of what it holds>)"; a variant that holds
  // nothing prints its name alone.
  std::string debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (requires { v.debug(); }) {
            return std::string(V::kName) + "(" + v.debug() + ")";
          } else {
            return std::string(V::kName);
          }
        },
        value);
  }

 private:
  template <class V>
  static std::optional<Derived> try_variant(const models::JsonValue& v) {
    auto accepted = V::accept(v);
    if (!accepted) return std::nullopt;
    Derived d;
    d.value = std::move(*accepted);
    return d;
  }
};

using variants::DefaultResponse;
using variants::Status400;
using variants::Status401;
using variants::Status403;
using variants::Status404;
using variants::Status409;
using variants::Status429;
using variants::UnknownValue;

struct DomainGetPeerError : ErrorEnumeration<DomainGetPeerError, Status400, Status401, Status404,
                                             Status429, DefaultResponse, UnknownValue> {};
struct DomainAuthenticateError
    : ErrorEnumeration<DomainAuthenticateError, Status400, Status401, Status404, Status429,
                       DefaultResponse, UnknownValue> {};
struct DomainOpenCapsuleError
    : ErrorEnumeration<DomainOpenCapsuleError, Status400, Status401, Status404, Status429,
                       DefaultResponse, UnknownValue> {};
struct DomainCreateCapsuleError
    : ErrorEnumeration<DomainCreateCapsuleError, Status400, Status401, Status404, Status429,
                       DefaultResponse, UnknownValue> {};
struct DomainSealCapsuleError
    : ErrorEnumeration<DomainSealCapsuleError, Status400, Status401, Status404, Status429,
                       DefaultResponse, UnknownValue> {};
struct DomainDataTaggingHookInvokeError
    : ErrorEnumeration<DomainDataTaggingHookInvokeError, Status400, Status401, Status404, Status429,
                       DefaultResponse, UnknownValue> {};
struct DomainCreatePeerDomainError
    : ErrorEnumeration<DomainCreatePeerDomainError, Status400, Status401, Status404, Status409,
                       Status429, DefaultResponse, UnknownValue> {};
struct DomainAddAccessLogEntryError
    : ErrorEnumeration<DomainAddAccessLogEntryError, Status400, Status401, Status404, Status403,
                       Status429, DefaultResponse, UnknownValue> {};

}  // namespace virelantix::apis
