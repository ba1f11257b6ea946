#pragma once

// The typed JSON layer shared by every service record.
//
// Usage, for any record R of this folder (models/tag.h, models/capsule_open_response.h, ...), whose
// reading and writing models/json_io.h declares:
//
//   std::string body = models::to_json(record);                 // compact, keys in declaration
//   order tl::expected<R, models::JsonError> r = models::from_json_text<R>(text); if (!r)
//   r.error().to_string();  // "missing field `id` at line 1 column 2"
//                                    // (r.error().message / .line / .column also apart)
//
//   // Parse once, read as several records in turn (error answers): no position in the reasons.
//   tl::expected<models::JsonValue, models::JsonError> v = models::parse_json_value(text);
//   tl::expected<R, models::JsonError> a = models::from_json_value<R>(*v);
//   nlohmann::json g = models::to_generic_json(*v);  // models/json_generic.h: key-ordered
//   generic value for holding/printing
//
// The generic value of this layer is its own small `JsonValue`, not nlohmann::json: an object keeps
// its members in text order with repeated keys, because a record read from a parsed body must still
// refuse a repeated key. `to_generic_json` turns it into nlohmann::json (std::map objects,
// byte-ordered keys; of repeated keys the last one wins) for the places that only hold or print the
// value.
//
// Reading rules (every record): an object (keys in any order, undeclared keys skipped with their
// values, a repeated declared key refused at its second occurrence, the first missing required key
// in declaration order refused when the object ends, null meaning absent for an optional field) or
// an array of the fields' values in declaration order (every field takes one element). Integers are
// read with the field's width. Enumerations written as a text are also read from an object
// {"<text>": null}. Reading a text takes exactly one JSON value with only whitespace around it;
// strings must be valid UTF-8; arrays and objects nested deeper than kMaxDepth fail. Tokenizing is
// RapidJSON's Reader; the events are fed to the record readers below, which are coroutines so that
// a record reads like a recursive-descent parser while the text is streamed (nothing is buffered
// per token, nothing is allocated from a length that the input claims).

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/nesting.h"
#include "base/try.h"

namespace virelantix::models {

// A failure of the JSON reader. `line` and `column` (1-based line; column counts bytes and is 0
// before the first byte of a line) are set when the failure comes from reading a text.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  bool has_position = false;

  // message, plus " at line L column C" when the failure has a position.
  std::string to_string() const;
};

// Arrays and objects nested deeper than this fail with "recursion limit exceeded".
inline constexpr int kMaxDepth = base::nesting::kServiceRecord;

struct JsonMember;

// A parsed JSON value. Numbers keep their JSON kind: non-negative integers as unsigned, negative
// integers as signed 64-bit, anything with a fraction or exponent (or beyond 64 bits) as double.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;  // text order, repeated keys kept
  // Null by default (the first alternative). No default member initializer: it would need the
  // member type complete here, which not every standard library allows.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data;

  bool operator==(const JsonValue&) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

// Parses one JSON value from a whole text (positions in the failure).
tl::expected<JsonValue, JsonError> parse_json_value(std::string_view text);

namespace json {

// ---------------------------------------------------------------------------------------------
// Writing

// Compact JSON text, built front to back. Strings are escaped as JSON requires (\" \\ \b \f \n \r
// \t, other control characters as \u00xx); bytes that are not valid UTF-8 are written as U+FFFD,
// one for each maximal ill-formed stretch (base/utf8.h), so that the output is always valid JSON.
class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);
  void string(std::string_view text);
  void integer(std::int64_t value);
  void boolean(bool value);

  // A member: the key, then the value written by `write_value`.
  template <class T>
  void member(std::string_view k, const T& value);
  // A member only when the optional is present: absent fields are left out, never null.
  template <class T>
  void optional_member(std::string_view k, const std::optional<T>& value) {
    if (value) member(k, *value);
  }

  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

inline void write_value(JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_value(JsonWriter& w, bool v) { w.boolean(v); }
inline void write_value(JsonWriter& w, std::int32_t v) { w.integer(v); }
inline void write_value(JsonWriter& w, std::int64_t v) { w.integer(v); }
void write_value(JsonWriter& w, const std::map<std::string, std::string>& v);

template <class T>
requires requires(JsonWriter& w, const T& t) { write_json(w, t); }
void write_value(JsonWriter& w, const T& v) { write_json(w, v); }

template <class T>
void write_value(JsonWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_value(w, e);
  w.end_array();
}

template <class T>
void JsonWriter::member(std::string_view k, const T& value) {
  key(k);
  write_value(*this, value);
}

// ---------------------------------------------------------------------------------------------
// Reading

enum class EventKind : std::uint8_t {
  Null,
  Bool,
  Unsigned,
  Signed,
  Float,
  String,
  StartObject,
  Key,
  EndObject,
  StartArray,
  EndArray,
  End,  // no more input (only a parsed value can run out this way)
};

// One token of the input. `text` (String, Key) is valid only until the next event is taken.
struct Event {
  EventKind kind = EventKind::End;
  bool boolean = false;
  std::uint64_t u = 0;  // Unsigned; StartArray from a parsed value: the element count
  std::int64_t i = 0;   // Signed (always negative)
  double d = 0;         // Float
  std::string_view text;
};

// "null", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map", ...; a string
// longer than 16 bytes is given by its length only ("string of 43 bytes"): it may be a secret.
std::string describe(const Event& e);

// A reading step: a coroutine that yields true on success. On failure the source (`In`) holds the
// failure; every caller propagates false at once.
class [[nodiscard]] Read {
 public:
  struct promise_type {
    bool ok = false;
    std::coroutine_handle<> continuation;
    std::exception_ptr exception;

    Read get_return_object() {
      return Read(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        auto c = h.promise().continuation;
        return c ? c : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_value(bool v) { ok = v; }
    void unhandled_exception() { exception = std::current_exception(); }
  };

  Read(Read&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Read& operator=(Read&&) = delete;
  ~Read() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> cont) noexcept {
    h_.promise().continuation = cont;
    return h_;
  }
  bool await_resume() {
    if (h_.promise().exception) std::rethrow_exception(h_.promise().exception);
    return h_.promise().ok;
  }

  // For the driver of a whole reading.
  void start() { h_.resume(); }
  bool done() const { return h_.done(); }
  bool result() const {
    if (h_.promise().exception) std::rethrow_exception(h_.promise().exception);
    return h_.promise().ok;
  }

 private:
  explicit Read(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// The source of events for the readers: a text being tokenized, or a parsed value being walked.
class In {
 public:
  virtual ~In() = default;

  struct NextAwaiter {
    In& in;
    bool await_ready() { return in.pending_ || in.produce(); }
    void await_suspend(std::coroutine_handle<> h) { in.waiting_ = h; }
    Event await_resume() {
      in.pending_ = false;
      return in.event_;
    }
  };
  // The next event.
  NextAwaiter next() { return NextAwaiter{*this}; }
  // Gives the event just taken back, so that the next `next()` returns it again.
  void unget() { pending_ = true; }

  // Records the failure (the first one only, with the current position when reading a text) and
  // returns false.
  bool fail(std::string message);
  // "invalid type: <found>, expected <expected>"
  bool fail_invalid_type(const Event& found, std::string_view expected);
  // A record read from an array that has more elements than the record has fields.
  virtual bool fail_extra_elements(std::uint64_t total, std::size_t fields) = 0;

  bool failed() const { return error_.has_value(); }
  // While set, the source is waiting for the key of an enumeration's object form.
  void set_expect_variant_key(bool on) { expect_variant_key_ = on; }

  JsonError take_error() { return std::move(*error_); }

 protected:
  // Makes the next event available in `event_` and returns true, or returns false when it will be
  // delivered later (a text source, whose tokenizer pushes the events).
  virtual bool produce() = 0;
  virtual void position(JsonError& e) const = 0;

  Event event_;
  bool pending_ = false;
  std::coroutine_handle<> waiting_;
  std::optional<JsonError> error_;
  bool expect_variant_key_ = false;
};

// Skips one whole value.
Read skip_value(In& in);

Read read_value(In& in, std::string& out);   // "a string"
Read read_value(In& in, bool& out);          // "a boolean"
Read read_value(In& in, std::int32_t& out);  // "i32"
Read read_value(In& in, std::int64_t& out);  // "i64"
Read read_value(In& in, JsonValue& out);     // any value

template <class T>
requires requires(In& in, T& t) { read_json(in, t); }
Read read_value(In& in, T& out) { return read_json(in, out); }

template <class T>
Read read_value(In& in, std::optional<T>& out) {
  Event e = co_await in.next();
  if (e.kind == EventKind::Null) {
    out.reset();
    co_return true;
  }
  in.unget();
  T v{};
  if (!co_await read_value(in, v)) co_return false;
  out = std::move(v);
  co_return true;
}

template <class T>
Read read_value(In& in, std::vector<T>& out) {
  Event e = co_await in.next();
  if (e.kind != EventKind::StartArray) co_return in.fail_invalid_type(e, "a sequence");
  out.clear();
  for (;;) {
    e = co_await in.next();
    if (e.kind == EventKind::EndArray) co_return true;
    in.unget();
    T v{};
    if (!co_await read_value(in, v)) co_return false;
    out.push_back(std::move(v));
  }
}

// One field of a record: its JSON key, whether it is required, and how its value is read.
struct Field {
  std::string_view key;
  bool required = true;
  std::function<Read(In&)> read;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// A field bound to its member; optional members are optional fields.
template <class T>
Field field(std::string_view key, T& member) {
  return Field{key, !kIsOptional<T>, [&member](In& in) { return read_value(in, member); }};
}

// Reads a record named `name` ("struct <name>", "struct <name> with N elements") from an object or
// an array, by the rules above.
Read read_record(In& in, std::string_view name, std::vector<Field> fields);

// Reads an enumeration written as one of `texts` (in declaration order) into its index.
Read read_enum_index(In& in, std::vector<std::string_view> texts, std::size_t& index);

// The same into an enumeration whose values are numbered in the order of `texts`.
template <class E>
Read read_enum(In& in, std::vector<std::string_view> texts, E& out) {
  std::size_t index = 0;
  if (!co_await read_enum_index(in, std::move(texts), index)) co_return false;
  out = static_cast<E>(index);
  co_return true;
}

// Drives a whole reading.
tl::expected<void, JsonError> read_text(std::string_view text,
                                        const std::function<Read(In&)>& body);
tl::expected<void, JsonError> read_parsed(const JsonValue& value,
                                          const std::function<Read(In&)>& body);

// "Name { a: \"x\", b: \"y\" }" with every value in the debug form of a text.
std::string debug_record(
    std::string_view name,
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace json

using json::JsonWriter;

// Writes a record as compact JSON.
template <class R>
std::string to_json(const R& record) {
  JsonWriter w;
  json::write_value(w, record);
  return w.take();
}

// Reads a record from a whole text: exactly one JSON value, only whitespace around it; a failure
// carries the position where the reader stopped.
template <class R>
tl::expected<R, JsonError> from_json_text(std::string_view text) {
  R out{};
  VLX_TRY(json::read_text(text, [&out](json::In& in) { return json::read_value(in, out); }));
  return out;
}

// Reads a record from an already parsed value; a failure carries no position.
template <class R>
tl::expected<R, JsonError> from_json_value(const JsonValue& value) {
  R out{};
  VLX_TRY(json::read_parsed(value, [&out](json::In& in) { return json::read_value(in, out); }));
  return out;
}

}  // namespace virelantix::models
