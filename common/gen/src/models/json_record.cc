#include "models/json_record.h"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <limits>
#include <new>

#include "base/debug_str.h"
#include "base/json_sax.h"
#include "base/number_text.h"
#include "base/utf8.h"

namespace virelantix::models {
namespace {

namespace utf8 = base::utf8;

// A double as the reader's messages show it: the shortest text that reads back as the same value,
// never in exponent form, with ".0" added when it has no fraction (1e20 shows as
// 100000000000000000000.0).
std::string float_text(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ec == std::errc() ? r.ptr : buf);
  if (s.find('.') == std::string::npos && s.find_first_of("0123456789") != std::string::npos)
    s += ".0";
  return s;
}

json::Event event_of(json::EventKind kind) {
  json::Event e;
  e.kind = kind;
  return e;
}

std::string backticked(std::string_view s) {
  std::string out = "`";
  out.append(s);
  out += '`';
  return out;
}

// A string of a service answer may be a secret in the wrong place (a bearer token, a data key, an
// API key), so a failure quotes a string only up to this many bytes and gives a longer one's
// length.
constexpr std::size_t kMaxQuotedString = 16;

std::string byte_count(std::string_view s) { return "of " + std::to_string(s.size()) + " bytes"; }

}  // namespace

std::string JsonError::to_string() const {
  if (!has_position) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool JsonValue::operator==(const JsonValue& o) const { return data == o.data; }

namespace json {

// ---------------------------------------------------------------------------------------------
// Writing

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  first_.push_back(true);
}

void JsonWriter::close(char bracket) {
  out_ += bracket;
  first_.pop_back();
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view k) {
  string(k);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  static constexpr char kHex[] = "0123456789abcdef";
  out_.reserve(out_.size() + text.size() + 2);
  out_ += '"';
  // Bytes that go out as they are (printable ASCII other than '"' and '\\',
  // and well-formed UTF-8 sequences) are appended in runs; `run` is where
  // the current run starts.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const utf8::Unit u = utf8::next_unit(text.substr(i));
      if (u.kind != utf8::Unit::Kind::kValid) {
        out_.append(text.substr(run, i - run));
        out_.append(utf8::kReplacement);
        run = i + u.length;
      }
      i += u.length;
      continue;
    }
    out_.append(text.substr(run, i - run));
    run = ++i;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
    }
  }
  out_.append(text.substr(run));
  out_ += '"';
}

void JsonWriter::integer(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void write_value(JsonWriter& w, const std::map<std::string, std::string>& v) {
  w.begin_object();
  for (const auto& [k, val] : v) w.member(k, val);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Reading: events and failures

std::string describe(const Event& e) {
  switch (e.kind) {
    case EventKind::Null:
      return "null";
    case EventKind::Bool:
      return e.boolean ? "boolean `true`" : "boolean `false`";
    case EventKind::Unsigned:
      return "integer `" + std::to_string(e.u) + "`";
    case EventKind::Signed:
      return "integer `" + std::to_string(e.i) + "`";
    case EventKind::Float:
      return "floating point `" + float_text(e.d) + "`";
    case EventKind::String:
      return "string " +
             (e.text.size() <= kMaxQuotedString ? base::debug_str(e.text) : byte_count(e.text));
    case EventKind::StartArray:
      return "sequence";
    case EventKind::StartObject:
      return "map";
    default:
      return "end of input";
  }
}

bool In::fail(std::string message) {
  if (!error_) {
    JsonError e;
    e.message = std::move(message);
    position(e);
    error_ = std::move(e);
  }
  return false;
}

bool In::fail_invalid_type(const Event& found, std::string_view expected) {
  if (found.kind == EventKind::End) return fail("EOF while parsing a value");
  std::string m = "invalid type: " + describe(found) + ", expected ";
  m.append(expected);
  return fail(std::move(m));
}

// ---------------------------------------------------------------------------------------------
// Reading: values

Read skip_value(In& in) {
  Event e = co_await in.next();
  if (e.kind == EventKind::End) co_return in.fail("EOF while parsing a value");
  if (e.kind != EventKind::StartObject && e.kind != EventKind::StartArray) co_return true;
  std::size_t depth = 1;
  while (depth > 0) {
    e = co_await in.next();
    switch (e.kind) {
      case EventKind::StartObject:
      case EventKind::StartArray:
        ++depth;
        break;
      case EventKind::EndObject:
      case EventKind::EndArray:
        --depth;
        break;
      case EventKind::End:
        co_return in.fail("EOF while parsing a value");
      default:
        break;
    }
  }
  co_return true;
}

Read read_value(In& in, std::string& out) {
  Event e = co_await in.next();
  if (e.kind != EventKind::String) co_return in.fail_invalid_type(e, "a string");
  out.assign(e.text);
  co_return true;
}

Read read_value(In& in, bool& out) {
  Event e = co_await in.next();
  if (e.kind != EventKind::Bool) co_return in.fail_invalid_type(e, "a boolean");
  out = e.boolean;
  co_return true;
}

namespace {

// Integers outside the field's width are refused as "invalid value", like a wrong type but with the
// value itself named.
template <class Int>
Read read_int(In& in, Int& out, std::string_view type_name) {
  Event e = co_await in.next();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  constexpr auto kMin = static_cast<std::int64_t>(std::numeric_limits<Int>::min());
  if (e.kind == EventKind::Unsigned) {
    if (e.u > kMax) {
      co_return in.fail("invalid value: " + describe(e) + ", expected " + std::string(type_name));
    }
    out = static_cast<Int>(e.u);
    co_return true;
  }
  if (e.kind == EventKind::Signed) {
    if (e.i < kMin) {
      co_return in.fail("invalid value: " + describe(e) + ", expected " + std::string(type_name));
    }
    out = static_cast<Int>(e.i);
    co_return true;
  }
  co_return in.fail_invalid_type(e, type_name);
}

}  // namespace

Read read_value(In& in, std::int32_t& out) { return read_int(in, out, "i32"); }
Read read_value(In& in, std::int64_t& out) { return read_int(in, out, "i64"); }

Read read_value(In& in, JsonValue& out) {
  Event e = co_await in.next();
  switch (e.kind) {
    case EventKind::Null:
      out.data = nullptr;
      co_return true;
    case EventKind::Bool:
      out.data = e.boolean;
      co_return true;
    case EventKind::Unsigned:
      out.data = e.u;
      co_return true;
    case EventKind::Signed:
      out.data = e.i;
      co_return true;
    case EventKind::Float:
      out.data = e.d;
      co_return true;
    case EventKind::String:
      out.data = std::string(e.text);
      co_return true;
    case EventKind::StartArray: {
      out.data = JsonValue::Array{};
      auto& arr = std::get<JsonValue::Array>(out.data);
      for (;;) {
        e = co_await in.next();
        if (e.kind == EventKind::EndArray) co_return true;
        in.unget();
        arr.emplace_back();
        if (!co_await read_value(in, arr.back())) co_return false;
      }
    }
    case EventKind::StartObject: {
      out.data = JsonValue::Object{};
      auto& obj = std::get<JsonValue::Object>(out.data);
      for (;;) {
        e = co_await in.next();
        if (e.kind == EventKind::EndObject) co_return true;
        if (e.kind != EventKind::Key) co_return in.fail("EOF while parsing an object");
        obj.push_back(JsonMember{std::string(e.text), JsonValue{}});
        if (!co_await read_value(in, obj.back().value)) co_return false;
      }
    }
    default:
      co_return in.fail("EOF while parsing a value");
  }
}

Read read_record(In& in, std::string_view name, std::vector<Field> fields) {
  Event e = co_await in.next();
  if (e.kind == EventKind::StartObject) {
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
      e = co_await in.next();
      if (e.kind == EventKind::EndObject) break;
      if (e.kind != EventKind::Key) co_return in.fail("EOF while parsing an object");
      std::size_t idx = 0;
      while (idx < fields.size() && fields[idx].key != e.text) ++idx;
      if (idx == fields.size()) {
        if (!co_await skip_value(in)) co_return false;
        continue;
      }
      if (seen[idx]) co_return in.fail("duplicate field " + backticked(fields[idx].key));
      seen[idx] = true;
      if (!co_await fields[idx].read(in)) co_return false;
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].required && !seen[k])
        co_return in.fail("missing field " + backticked(fields[k].key));
    }
    co_return true;
  }
  if (e.kind == EventKind::StartArray) {
    const std::uint64_t total = e.u;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      e = co_await in.next();
      if (e.kind == EventKind::EndArray) {
        co_return in.fail("invalid length " + std::to_string(k) + ", expected struct " +
                          std::string(name) + " with " + std::to_string(fields.size()) +
                          (fields.size() == 1 ? " element" : " elements"));
      }
      in.unget();
      if (!co_await fields[k].read(in)) co_return false;
    }
    e = co_await in.next();
    if (e.kind != EventKind::EndArray) co_return in.fail_extra_elements(total, fields.size());
    co_return true;
  }
  co_return in.fail_invalid_type(e, "struct " + std::string(name));
}

namespace {

std::string expected_variants(const std::vector<std::string_view>& texts) {
  if (texts.empty()) return "there are no variants";
  if (texts.size() == 1) return "expected " + backticked(texts[0]);
  if (texts.size() == 2) return "expected " + backticked(texts[0]) + " or " + backticked(texts[1]);
  std::string out = "expected one of ";
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (k > 0) out += ", ";
    out += backticked(texts[k]);
  }
  return out;
}

bool match_variant(In& in, const std::vector<std::string_view>& texts, std::string_view text,
                   std::size_t& index) {
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (texts[k] == text) {
      index = k;
      return true;
    }
  }
  const std::string found = text.size() <= kMaxQuotedString ? backticked(text) : byte_count(text);
  return in.fail("unknown variant " + found + ", " + expected_variants(texts));
}

}  // namespace

Read read_enum_index(In& in, std::vector<std::string_view> texts, std::size_t& index) {
  Event e = co_await in.next();
  if (e.kind == EventKind::String) co_return match_variant(in, texts, e.text, index);
  if (e.kind != EventKind::StartObject) {
    if (e.kind == EventKind::End) co_return in.fail("EOF while parsing a value");
    co_return in.fail("expected value");
  }
  // The object form {"<text>": null}.
  in.set_expect_variant_key(true);
  e = co_await in.next();
  in.set_expect_variant_key(false);
  if (e.kind != EventKind::Key) co_return in.fail("expected value");
  if (!match_variant(in, texts, e.text, index)) co_return false;
  e = co_await in.next();
  if (e.kind != EventKind::Null) co_return in.fail_invalid_type(e, "unit");
  e = co_await in.next();
  if (e.kind != EventKind::EndObject) co_return in.fail("expected value");
  co_return true;
}

// ---------------------------------------------------------------------------------------------
// Reading a text

namespace {

// RapidJSON input stream over the text that counts lines and columns of what has been consumed.
// RapidJSON takes NUL as the end of input, so a NUL byte inside the text is shown to it as another
// control character: it then fails as such instead of ending the text early.
class CountingStream {
 public:
  using Ch = char;
  explicit CountingStream(std::string_view text) : text_(text) {}

  Ch Peek() const {
    if (pos_ >= text_.size()) return '\0';
    const char c = text_[pos_];
    return c == '\0' ? '\x01' : c;
  }
  Ch Take() {
    const Ch c = Peek();
    if (pos_ < text_.size()) {
      ++pos_;
      if (c == '\n') {
        ++line_;
        column_ = 0;
      } else {
        ++column_;
      }
    }
    return c;
  }
  std::size_t Tell() const { return pos_; }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

// Numbers come as their text and are converted here (number_event): the tokenizer's own
// full-precision conversion turns some integers just past 64 bits into a wrong value
// (184467440737095516158 read as -2.0e264).
constexpr unsigned kParseFlags = rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseIterativeFlag;

class TextIn final : public In {
 public:
  explicit TextIn(std::string_view text) : stream_(text) {}

  CountingStream& stream() { return stream_; }
  bool expecting_variant_key() const { return expect_variant_key_; }
  bool stray() const { return stray_; }

  // Hands one event to the reader that waits for it and runs the reader until it waits again.
  bool deliver(const Event& e) {
    if (error_) return false;
    if (!waiting_) {
      stray_ = true;
      return false;
    }
    event_ = e;
    pending_ = true;
    std::exchange(waiting_, {}).resume();
    return !error_;
  }

  // The tokenizer reports the end of an object or array before it consumes the closing bracket;
  // failures raised at that event point at the bracket.
  bool deliver_closing(const Event& e) {
    closing_ = true;
    const bool ok = deliver(e);
    closing_ = false;
    return ok;
  }

  bool enter() {
    if (++depth_ >= kMaxDepth + 1) return fail("recursion limit exceeded");
    return true;
  }
  void leave() { --depth_; }

  bool fail_extra_elements(std::uint64_t, std::size_t) override {
    return fail("trailing characters");
  }

 protected:
  bool produce() override { return false; }
  void position(JsonError& e) const override {
    e.has_position = true;
    e.line = stream_.line();
    e.column = stream_.column() + (closing_ ? 1 : 0);
  }

 private:
  CountingStream stream_;
  int depth_ = 0;
  bool stray_ = false;
  bool closing_ = false;
};

// The event for a number's text, which the tokenizer has already checked against the JSON grammar:
// an integer without a minus that fits 64 bits unsigned, or with one that fits 64 bits signed,
// stays an integer (negative zero is the unsigned 0); everything else is a double, correctly
// rounded in the C locale. Returns false for a number beyond the range of a double.
bool number_event(std::string_view text, Event& e) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text.front() == '-') {
      std::int64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        if (v == 0) {
          e = event_of(EventKind::Unsigned);
        } else {
          e = event_of(EventKind::Signed);
          e.i = v;
        }
        return true;
      }
    } else {
      std::uint64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        e = event_of(EventKind::Unsigned);
        e.u = v;
        return true;
      }
    }
  }
  const std::optional<double> d = base::read_c_double(text);
  if (!d) return false;
  e = event_of(EventKind::Float);
  e.d = *d;
  return true;
}

// Turns the tokenizer's scalar callbacks into events for `Derived::on`. Every reading parses with
// kParseNumbersAsStringsFlag, so numbers arrive only as their text (RawNumber).
template <class Derived>
struct ScalarEvents : base::json_sax::NumbersAsText {
  // Set when a number was refused as beyond the range of a double: the tokenizer then reports a
  // stop by the handler, which stands for its "number too big".
  bool number_too_big = false;

  bool Null() { return self().on(event_of(EventKind::Null)); }
  bool Bool(bool b) {
    Event e = event_of(EventKind::Bool);
    e.boolean = b;
    return self().on(e);
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Event e;
    if (!number_event(std::string_view(s, n), e)) return number_too_big = true, false;
    return self().on(e);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

struct TextHandler : ScalarEvents<TextHandler> {
  explicit TextHandler(TextIn& text_in) : in(text_in) {}
  TextIn& in;

  bool on(const Event& e) { return in.deliver(e); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return text(EventKind::String, s, n); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return text(EventKind::Key, s, n); }
  bool StartObject() { return in.enter() && in.deliver(event_of(EventKind::StartObject)); }
  bool EndObject(rapidjson::SizeType) {
    in.leave();
    return in.deliver_closing(event_of(EventKind::EndObject));
  }
  bool StartArray() { return in.enter() && in.deliver(event_of(EventKind::StartArray)); }
  bool EndArray(rapidjson::SizeType) {
    in.leave();
    return in.deliver_closing(event_of(EventKind::EndArray));
  }

  // Raw bytes are validated by the tokenizer; a \u escape of a lone low surrogate still decodes to
  // bytes that are not UTF-8, and is refused here.
  bool text(EventKind kind, const char* s, rapidjson::SizeType n) {
    Event e = event_of(kind);
    e.text = std::string_view(s, n);
    if (!utf8::is_valid(e.text)) return in.fail("lone leading surrogate in hex escape");
    return in.deliver(e);
  }
};

// Describes the value that starts at `rest` for the message about a non-text key in an
// enumeration's object form, or returns nothing when no value starts there.
std::optional<std::string> describe_value_at(std::string_view rest) {
  // Keeps the first event and stops.
  struct FirstEvent : ScalarEvents<FirstEvent> {
    std::optional<Event> first;
    bool on(const Event& e) {
      first = e;
      return false;
    }
    bool String(const char*, rapidjson::SizeType, bool) { return false; }
    bool Key(const char*, rapidjson::SizeType, bool) { return false; }
    bool StartObject() { return on(event_of(EventKind::StartObject)); }
    bool EndObject(rapidjson::SizeType) { return false; }
    bool StartArray() { return on(event_of(EventKind::StartArray)); }
    bool EndArray(rapidjson::SizeType) { return false; }
  };
  FirstEvent h;
  CountingStream s(rest);
  rapidjson::Reader reader;
  reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag |
               rapidjson::kParseIterativeFlag>(s, h);
  if (!h.first) return std::nullopt;
  return describe(*h.first);
}

// The message for a tokenizer failure. Failures at the end of the text name what was being parsed.
std::string syntax_message(rapidjson::ParseErrorCode code, std::string_view text,
                           std::size_t offset, bool expecting_variant_key) {
  using namespace rapidjson;
  const bool at_end = offset >= text.size();
  switch (code) {
    case kParseErrorDocumentEmpty:
      return "EOF while parsing a value";
    case kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case kParseErrorValueInvalid:
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      if (at_end) return "EOF while parsing a value";
      return code == kParseErrorValueInvalid ? "expected value" : "invalid number";
    case kParseErrorObjectMissName:
      if (at_end) return "EOF while parsing an object";
      if (expecting_variant_key) {
        auto found = describe_value_at(text.substr(offset));
        if (!found) return "expected value";
        return "invalid type: " + *found + ", expected variant identifier";
      }
      return "key must be a string";
    case kParseErrorObjectMissColon:
      return at_end ? "EOF while parsing an object" : "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return at_end ? "EOF while parsing a string" : "invalid escape";
    case kParseErrorStringEscapeInvalid:
      // Also the tokenizer's code for a raw control character, which it leaves unconsumed.
      if (at_end) return "EOF while parsing a string";
      if (static_cast<unsigned char>(text[offset]) < 0x20) {
        return "control character (\\u0000-\\u001F) found while parsing a string";
      }
      return "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "lone leading surrogate in hex escape";
    case kParseErrorStringMissQuotationMark:
      return at_end ? "EOF while parsing a string"
                    : "control character (\\u0000-\\u001F) found while parsing a string";
    case kParseErrorStringInvalidEncoding: {
      if (at_end) return "EOF while parsing a string";
      const auto c = static_cast<unsigned char>(text[offset]);
      if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
      return "invalid unicode code point";
    }
    case kParseErrorNumberTooBig:
      return "number out of range";
    default:
      return "expected value";
  }
}

// Position of the byte at `offset` (the one the tokenizer stopped at), or of the last byte when the
// text ended.
void position_at(std::string_view text, std::size_t offset, JsonError& e) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  e.has_position = true;
  e.line = line;
  e.column = offset - line_start + (offset < text.size() ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Reading a parsed value: its events are produced by walking it.

class ValueIn final : public In {
 public:
  explicit ValueIn(const JsonValue& root) : root_(root) {}

  bool fail_extra_elements(std::uint64_t total, std::size_t fields) override {
    return fail("invalid length " + std::to_string(total) + ", expected " + std::to_string(fields) +
                (fields == 1 ? " element in sequence" : " elements in sequence"));
  }

 protected:
  bool produce() override {
    event_ = Event{};
    pending_ = true;
    if (!started_) {
      started_ = true;
      emit(root_);
      return true;
    }
    if (stack_.empty()) return true;  // End
    Frame& top = stack_.back();
    if (const auto* arr = std::get_if<JsonValue::Array>(&top.value->data)) {
      if (top.index < arr->size()) {
        emit((*arr)[top.index++]);
      } else {
        stack_.pop_back();
        event_.kind = EventKind::EndArray;
      }
      return true;
    }
    const auto& obj = std::get<JsonValue::Object>(top.value->data);
    if (top.index < obj.size()) {
      if (!top.key_sent) {
        top.key_sent = true;
        event_.kind = EventKind::Key;
        event_.text = obj[top.index].key;
      } else {
        top.key_sent = false;
        emit(obj[top.index++].value);
      }
    } else {
      stack_.pop_back();
      event_.kind = EventKind::EndObject;
    }
    return true;
  }

  void position(JsonError&) const override {}

 private:
  struct Frame {
    const JsonValue* value;
    std::size_t index = 0;
    bool key_sent = false;
  };

  void emit(const JsonValue& v) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            event_.kind = EventKind::Null;
          } else if constexpr (std::is_same_v<T, bool>) {
            event_.kind = EventKind::Bool;
            event_.boolean = x;
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            event_.kind = EventKind::Unsigned;
            event_.u = x;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            // A signed value that is not negative only comes from code that built the value.
            if (x >= 0) {
              event_.kind = EventKind::Unsigned;
              event_.u = static_cast<std::uint64_t>(x);
            } else {
              event_.kind = EventKind::Signed;
              event_.i = x;
            }
          } else if constexpr (std::is_same_v<T, double>) {
            event_.kind = EventKind::Float;
            event_.d = x;
          } else if constexpr (std::is_same_v<T, std::string>) {
            event_.kind = EventKind::String;
            event_.text = x;
          } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
            event_.kind = EventKind::StartArray;
            event_.u = x.size();
            stack_.push_back(Frame{&v});
          } else {
            event_.kind = EventKind::StartObject;
            stack_.push_back(Frame{&v});
          }
        },
        v.data);
  }

  const JsonValue& root_;
  bool started_ = false;
  std::vector<Frame> stack_;
};

JsonError out_of_memory() { return JsonError{"out of memory"}; }

}  // namespace

tl::expected<void, JsonError> read_text(std::string_view text,
                                        const std::function<Read(In&)>& body) {
  try {
    TextIn in(text);
    Read root = body(in);
    root.start();  // runs up to its first wait for an event
    TextHandler handler{in};
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<kParseFlags>(in.stream(), handler);
    if (root.done()) root.result();  // rethrows what a reader threw
    if (in.failed()) return tl::unexpected(in.take_error());
    if (result.IsError()) {
      rapidjson::ParseErrorCode code = result.Code();
      if (code == rapidjson::kParseErrorTermination && handler.number_too_big) {
        code = rapidjson::kParseErrorNumberTooBig;
      }
      JsonError e;
      e.message = syntax_message(code, text, result.Offset(), in.expecting_variant_key());
      position_at(text, result.Offset(), e);
      return tl::unexpected(std::move(e));
    }
    if (!root.done() || !root.result() || in.stray()) {
      // Every reader takes exactly one whole value; getting here means one of them did not.
      JsonError e{"EOF while parsing a value"};
      position_at(text, text.size(), e);
      return tl::unexpected(std::move(e));
    }
    return {};
  } catch (const std::bad_alloc&) {
    return tl::unexpected(out_of_memory());
  } catch (const std::exception& ex) {
    return tl::unexpected(JsonError{ex.what()});
  }
}

tl::expected<void, JsonError> read_parsed(const JsonValue& value,
                                          const std::function<Read(In&)>& body) {
  try {
    ValueIn in(value);
    Read root = body(in);
    root.start();  // a parsed value never makes a reader wait
    const bool ok = root.done() && root.result();
    if (in.failed()) return tl::unexpected(in.take_error());
    if (!ok) return tl::unexpected(JsonError{"EOF while parsing a value"});
    return {};
  } catch (const std::bad_alloc&) {
    return tl::unexpected(out_of_memory());
  } catch (const std::exception& ex) {
    return tl::unexpected(JsonError{ex.what()});
  }
}

std::string debug_record(
    std::string_view name,
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [member, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out.append(member);
    out += ": ";
    base::append_debug_str(out, value);
  }
  out += " }";
  return out;
}

}  // namespace json

tl::expected<JsonValue, JsonError> parse_json_value(std::string_view text) {
  return from_json_text<JsonValue>(text);
}

}  // namespace virelantix::models
