#pragma once

// The built-in adapter: turns a plain typed C++ function into a `Builtin`
// that the call gate drives with JSON argument texts.
//
// One call, in order: the argument count must equal the function's policy
// parameter count ("invalid arguments"); each argument text is read into its
// parameter type, first to last, stopping at the first failure ("failed to
// convert first argument" ... "fourth", over the reader's error); the function
// runs (with the context first when it takes one; an asynchronous one is
// polled until it finishes); a fallible function's error passes through
// unchanged; the value is written as compact JSON ("could not serialize
// result", over the writer's error), and an undefined one as the empty text.
//
// The type protocol (which C++ types read and write which JSON) is stated in
// builtins/types.h.

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/number_text.h"
#include "base/try.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/builtins/types.h"
#include "opawasm/builtins/value_text.h"
#include "opawasm/context.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins {

// The argument list of one built-in call: one complete JSON text per policy
// argument, without a terminating NUL. Borrowed from the caller for the whole
// life of the call operation.
using Args = std::span<const std::string_view>;

// A callable built-in over the evaluation-context type Ctx. `call` only
// captures its inputs; the work happens when the returned operation is first
// polled. `ctx` and `args` must outlive the operation. The operation yields
// the result's compact JSON text, or the empty text when the result is
// undefined (no JSON text is empty).
template <class Ctx>
class Builtin {
 public:
  virtual ~Builtin() = default;
  virtual Async<std::string> call(Ctx& ctx, Args args) const = 0;
};

namespace json_io {

template <class T>
struct Reader;

template <class T>
concept HasFromJson = requires(const nlohmann::json& j) {
  { T::from_json(j) } -> std::same_as<Result<T>>;
};

// A family type that depends on the argument's text itself (member order,
// repeated member names), such as the YAML value, reads the text directly.
template <class T>
concept HasFromJsonText = requires(std::string_view text) {
  { T::from_json_text(text) } -> std::same_as<Result<T>>;
};

template <class T>
Result<T> read(const nlohmann::json& j) {
  if constexpr (HasFromJson<T>) {
    return T::from_json(j);
  } else {
    return Reader<T>::read(j);
  }
}

// A type that tells sets from arrays reads the module's value text itself
// (builtins/value_text.h); every other type reads its JSON form.
template <class T>
concept HasFromValueText = requires(std::string_view text) {
  { T::from_value_text(text) } -> std::same_as<Result<T>>;
};

template <class T>
Result<T> read_text(std::string_view text) {
  VLX_TRY(refuse_nul(text));
  if constexpr (HasFromValueText<T>) {
    return T::from_value_text(text);
  } else {
    std::string scratch;
    VLX_ASSIGN_OR_RETURN(text, value_text::as_json(text, scratch));
    if constexpr (HasFromJsonText<T>) {
      return T::from_json_text(text);
    } else {
      VLX_ASSIGN_OR_RETURN(nlohmann::json parsed, parse(text));
      if constexpr (std::same_as<T, nlohmann::json>) {
        return parsed;  // already the value: no copy of the whole document
      } else {
        return read<T>(parsed);
      }
    }
  }
}

template <>
struct Reader<std::string> {
  static Result<std::string> read(const nlohmann::json& j) {
    if (!j.is_string()) return tl::unexpected(type_error(j, "a string"));
    return j.get_ref<const std::string&>();
  }
};

template <>
struct Reader<bool> {
  static Result<bool> read(const nlohmann::json& j) {
    if (!j.is_boolean()) return tl::unexpected(type_error(j, "a boolean"));
    return j.get<bool>();
  }
};

// Integers: only a JSON number written without fraction or exponent (the
// parser keeps those as integer kinds), and only within T's range.
template <std::integral T>
requires(!std::same_as<T, bool>) struct Reader<T> {
  static Result<T> read(const nlohmann::json& j) {
    if (j.is_number_unsigned()) {
      uint64_t v = j.get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
      return fail("invalid value: integer `" + std::to_string(v) + "`, out of range");
    }
    if (j.is_number_integer()) {
      int64_t v = j.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            v <= static_cast<int64_t>(std::numeric_limits<T>::max()))
          return static_cast<T>(v);
      } else {
        if (v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max())
          return static_cast<T>(v);
      }
      return fail("invalid value: integer `" + std::to_string(v) + "`, out of range");
    }
    return tl::unexpected(type_error(j, "an integer"));
  }
};

template <>
struct Reader<double> {
  static Result<double> read(const nlohmann::json& j) {
    // A raw number within the range of a double reads as the nearest one.
    if (is_raw_number(j)) {
      const double d = raw_number_value(j);
      if (std::isfinite(d)) return d;
    }
    if (!j.is_number()) return tl::unexpected(type_error(j, "a number"));
    return j.get<double>();
  }
};

template <>
struct Reader<nlohmann::json> {
  static Result<nlohmann::json> read(const nlohmann::json& j) { return j; }
};

template <>
struct Reader<nlohmann::json::object_t> {
  static Result<nlohmann::json::object_t> read(const nlohmann::json& j) {
    if (!j.is_object()) return tl::unexpected(type_error(j, "an object"));
    return j.get_ref<const nlohmann::json::object_t&>();
  }
};

template <>
struct Reader<nlohmann::json::array_t> {
  static Result<nlohmann::json::array_t> read(const nlohmann::json& j) {
    if (!j.is_array()) return tl::unexpected(type_error(j, "an array"));
    return j.get_ref<const nlohmann::json::array_t&>();
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const nlohmann::json& j) {
    if (!j.is_array()) return tl::unexpected(type_error(j, "a sequence"));
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& e : j) {
      VLX_ASSIGN_OR_RETURN(auto v, json_io::read<T>(e));
      out.push_back(std::move(v));
    }
    return out;
  }
};

template <class Map>
Result<Map> read_map(const nlohmann::json& j) {
  if (!j.is_object()) return tl::unexpected(type_error(j, "a map"));
  Map out;
  for (const auto& [k, e] : j.items()) {
    VLX_ASSIGN_OR_RETURN(auto v, json_io::read<typename Map::mapped_type>(e));
    out.emplace(k, std::move(v));
  }
  return out;
}

template <class T>
requires(!std::same_as<T, nlohmann::json>) struct Reader<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const nlohmann::json& j) {
    return read_map<std::map<std::string, T>>(j);
  }
};

template <class T>
struct Reader<std::unordered_map<std::string, T>> {
  static Result<std::unordered_map<std::string, T>> read(const nlohmann::json& j) {
    return read_map<std::unordered_map<std::string, T>>(j);
  }
};

// ---- writing ----

template <class T>
struct Writer;

template <class T>
concept HasToJson = requires(const T& v) {
  v.to_json();
};

template <class T>
Result<nlohmann::json> to_value(const T& v) {
  if constexpr (HasToJson<T>) {
    if constexpr (std::same_as<decltype(v.to_json()), Result<nlohmann::json>>) {
      return v.to_json();
    } else {
      return nlohmann::json(v.to_json());
    }
  } else {
    return Writer<T>::value(v);
  }
}

template <class T>
requires(std::integral<T> || std::floating_point<T> || std::same_as<T, std::string> ||
         std::same_as<T, nlohmann::json> || std::same_as<T, nlohmann::json::object_t> ||
         std::same_as<T, nlohmann::json::array_t>) struct Writer<T> {
  static Result<nlohmann::json> value(const T& v) { return nlohmann::json(v); }
};

template <class... T>
struct Writer<std::tuple<T...>> {
  static Result<nlohmann::json> value(const std::tuple<T...>& t) {
    nlohmann::json out = nlohmann::json::array();
    std::optional<ChainedError> err;
    std::apply(
        [&](const auto&... e) {
          (
              [&] {
                if (err) return;
                auto v = to_value(e);
                if (!v)
                  err = std::move(v.error());
                else
                  out.push_back(std::move(*v));
              }(),
              ...);
        },
        t);
    if (err) return tl::unexpected(std::move(*err));
    return out;
  }
};

template <class Seq>
Result<nlohmann::json> seq_value(const Seq& s) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : s) {
    VLX_ASSIGN_OR_RETURN(nlohmann::json v, to_value(e));
    out.push_back(std::move(v));
  }
  return out;
}

template <class T>
struct Writer<std::vector<T>> {
  static Result<nlohmann::json> value(const std::vector<T>& s) { return seq_value(s); }
};

template <class T>
struct Writer<std::set<T>> {
  static Result<nlohmann::json> value(const std::set<T>& s) { return seq_value(s); }
};

template <class Map>
Result<nlohmann::json> map_value(const Map& m) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, e] : m) {
    VLX_ASSIGN_OR_RETURN(nlohmann::json v, to_value(e));
    out[k] = std::move(v);
  }
  return out;
}

template <class T>
requires(!std::same_as<T, nlohmann::json>) struct Writer<std::map<std::string, T>> {
  static Result<nlohmann::json> value(const std::map<std::string, T>& m) { return map_value(m); }
};

template <class T>
struct Writer<std::unordered_map<std::string, T>> {
  static Result<nlohmann::json> value(const std::unordered_map<std::string, T>& m) {
    return map_value(m);
  }
};

// A family's result that it writes as JSON text itself, because the generic
// value type cannot hold what it holds (integers of any size).
template <class T>
concept HasJsonText = requires(const T& v) {
  { v.json_text() } -> std::convertible_to<std::string>;
};

// Compact JSON text of a result. An unsigned 128-bit integer is written with
// all its digits, which the generic value type cannot hold.
template <class T>
Result<std::string> write(const T& v) {
  if constexpr (std::same_as<T, unsigned __int128>) {
    return base::decimal_text(v);
  } else if constexpr (HasJsonText<T>) {
    return std::string(v.json_text());
  } else {
    VLX_ASSIGN_OR_RETURN(nlohmann::json value, to_value(v));
    return dump(value);
  }
}

}  // namespace json_io

namespace internal {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsAsync : std::false_type {};
template <class T>
struct IsAsync<Async<T>> : std::true_type {
  using Outcome = T;
};

// Splits a function's parameter list into the optional leading context and
// the policy parameters.
template <class Ctx, class R, class... A>
struct ParamSplit {
  static constexpr bool takes_context = false;
  using Params = std::tuple<std::decay_t<A>...>;
};

template <class Ctx, class R, class First, class... Rest>
requires std::same_as<First, Ctx&>
struct ParamSplit<Ctx, R, First, Rest...> {
  static constexpr bool takes_context = true;
  using Params = std::tuple<std::decay_t<Rest>...>;
};

template <class Ctx, class F>
struct Signature;

template <class Ctx, class R, class... A>
struct Signature<Ctx, R (*)(A...)> : ParamSplit<Ctx, R, A...> {
  using Return = R;
  static constexpr bool is_async = IsAsync<R>::value;
};

inline constexpr std::array<const char*, 4> kOrdinalMessages = {
    "failed to convert first argument", "failed to convert second argument",
    "failed to convert third argument", "failed to convert fourth argument"};

template <class Params, std::size_t... I>
Result<Params> decode_all([[maybe_unused]] Args args, std::index_sequence<I...>) {
  std::tuple<std::optional<std::tuple_element_t<I, Params>>...> slots;
  std::optional<ChainedError> err;
  (
      [&] {
        if (err) return;
        using P = std::tuple_element_t<I, Params>;
        Result<P> value = json_io::read_text<P>(args[I]);
        if (!value) {
          err = std::move(value.error()).context(kOrdinalMessages[I]);
        } else {
          std::get<I>(slots).emplace(std::move(*value));
        }
      }(),
      ...);
  if (err) return tl::unexpected(std::move(*err));
  return Params(std::move(*std::get<I>(slots))...);
}

// The outcome of a synchronous (or finished asynchronous) function, turned
// into the call's outcome: errors pass through, values are written, and an
// undefined result is the empty text.
template <class R>
Result<std::string> finish(R&& outcome) {
  using T = std::decay_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!outcome) return tl::unexpected(std::move(outcome.error()));
    if constexpr (std::is_void_v<typename IsResult<T>::Value>) {
      return std::string("null");
    } else {
      return finish(*outcome);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!outcome) return std::string();  // undefined
    return finish(*outcome);
  } else {
    auto text = json_io::write(outcome);
    if (!text) return tl::unexpected(std::move(text.error()).context("could not serialize result"));
    return std::move(*text);
  }
}

}  // namespace internal

// The generic adapter for the function F over context type Ctx.
template <class Ctx, auto F>
struct BuiltinFunc {
  using Sig = internal::Signature<Ctx, decltype(F)>;
  using Params = typename Sig::Params;
  static constexpr std::size_t kArity = std::tuple_size_v<Params>;
  static_assert(kArity <= 4, "built-ins take at most four policy arguments");

  using Return = typename Sig::Return;

  // Counts and converts the arguments, then invokes F and leaves its return
  // value (for an asynchronous F, its pending operation) in `out`.
  static std::optional<ChainedError> invoke(Ctx& ctx, Args args, std::optional<Return>& out) {
    if (args.size() != kArity) return ChainedError("invalid arguments");
    auto decoded = internal::decode_all<Params>(args, std::make_index_sequence<kArity>{});
    if (!decoded) return std::move(decoded.error());
    std::apply(
        [&](auto&&... p) {
          if constexpr (Sig::takes_context) {
            out.emplace(F(ctx, std::move(p)...));
          } else {
            out.emplace(F(std::move(p)...));
          }
        },
        std::move(*decoded));
    return std::nullopt;
  }

  static Async<std::string> call(Ctx& ctx, Args args) {
    using Poll = typename Async<std::string>::Poll;
    if constexpr (Sig::is_async) {
      return Async<std::string>([&ctx, args, pending = std::optional<Return>()]() mutable -> Poll {
        if (!pending) {
          if (auto err = invoke(ctx, args, pending))
            return Result<std::string>(tl::unexpected(std::move(*err)));
        }
        auto outcome = pending->poll();
        if (!outcome) return std::nullopt;
        pending.reset();
        return internal::finish(std::move(*outcome));
      });
    } else {
      return Async<std::string>([&ctx, args]() -> Poll {
        std::optional<Return> outcome;
        if (auto err = invoke(ctx, args, outcome))
          return Result<std::string>(tl::unexpected(std::move(*err)));
        return internal::finish(std::move(*outcome));
      });
    }
  }

  static std::unique_ptr<Builtin<Ctx>> wrap();
};

// Holds nothing: the function is part of the type.
template <class Ctx, auto F>
class WrappedBuiltin final : public Builtin<Ctx> {
 public:
  Async<std::string> call(Ctx& ctx, Args args) const override {
    return BuiltinFunc<Ctx, F>::call(ctx, args);
  }
};

template <class Ctx, auto F>
std::unique_ptr<Builtin<Ctx>> BuiltinFunc<Ctx, F>::wrap() {
  return std::make_unique<WrappedBuiltin<Ctx, F>>();
}

// Drives an operation to its end on the calling thread. The runtime's host
// calls are synchronous, so a pending operation is simply polled again.
inline Result<std::string> run_to_end(Async<std::string> op) {
  for (;;) {
    auto p = op.poll();
    if (p) return std::move(*p);
  }
}

}  // namespace virelantix::opawasm::builtins
