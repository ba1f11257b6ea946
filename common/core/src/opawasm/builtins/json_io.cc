#include "opawasm/builtins/json_io.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/json_sax.h"
#include "base/number_text.h"
#include "base/try.h"
#include "base/utf8.h"

namespace virelantix::opawasm::builtins::json_io {

const char* kind_name(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_float:
      return "floating point number";
    case nlohmann::json::value_t::binary:
      return is_raw_number(j) ? "floating point number" : "value";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    default:
      return "value";
  }
}

ChainedError type_error(const nlohmann::json& j, std::string_view expected) {
  return ChainedError(std::string("invalid type: ") + kind_name(j) + ", expected " +
                      std::string(expected));
}

namespace {

// Marks a number that quote_huge_numbers put in quotes.
constexpr char kNumberMark = '\xFF';

// The library's own tree builder with a nesting count in front of it: a
// container opened while more than kMaxDepth are already open stops the
// parse. Cheaper than a parse callback, which also runs for every key and
// scalar and keeps a second stack. With a deadline, every 4096th value or
// key looks at the clock, and one that has passed stops the parse too.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  explicit DepthLimitedBuilder(nlohmann::json& root, Deadline deadline = std::nullopt)
      : Base(root, /*allow_exceptions=*/true), deadline_(deadline) {}

  bool null() { return tick() && Base::null(); }
  bool boolean(bool v) { return tick() && Base::boolean(v); }
  bool number_integer(number_integer_t v) { return tick() && Base::number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return tick() && Base::number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) {
    return tick() && Base::number_float(v, s);
  }
  bool raw_number(std::string_view text) {
    if (!tick()) return false;
    binary_t raw(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype);
    return Base::binary(raw);
  }
  bool string(string_t& v) { return tick() && Base::string(v); }
  bool key(string_t& v) { return tick() && Base::key(v); }
  bool start_object(std::size_t len) { return tick() && enter() && Base::start_object(len); }
  bool end_object() { return --open_, Base::end_object(); }
  bool start_array(std::size_t len) { return tick() && enter() && Base::start_array(len); }
  bool end_array() { return --open_, Base::end_array(); }
  bool too_deep() const { return too_deep_; }
  bool expired() const { return expired_; }

 private:
  bool enter() {
    if (open_ > kMaxDepth) return too_deep_ = true, false;
    return ++open_, true;
  }
  bool tick() {
    if (!deadline_ || (++events_ & 4095) != 0) return true;
    if (std::chrono::steady_clock::now() < *deadline_) return true;
    return expired_ = true, false;
  }

  int open_ = 0;
  bool too_deep_ = false;
  Deadline deadline_;
  uint64_t events_ = 0;
  bool expired_ = false;
};

// A quicker tokenizer in front of the library's own parser. It feeds the
// same tree builder, converts numbers exactly as the library does, and
// accepts a subset of what the library accepts; whatever it refuses is
// parsed again by the library, which then gives its own value or error.
// So the outcome is the library's in every case, only cheaper when the
// text is well formed.
class FastTextReader : public base::json_sax::NumbersAsText {
 public:
  // With `marked_numbers`, a string that begins with the byte 0xFF is a
  // number put in quotes by quote_huge_numbers (no valid text holds that
  // byte).
  explicit FastTextReader(DepthLimitedBuilder& out, bool marked_numbers = false)
      : out_(out), marked_numbers_(marked_numbers) {}

  bool Null() { return out_.null(); }
  bool Bool(bool b) { return out_.boolean(b); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    // The library's rules: an integer without sign that fits 64 bits
    // unsigned, or with a minus that fits 64 bits signed, stays an integer;
    // everything else is a double in the C locale. Two exceptions keep the
    // number's text: an integer beyond 64 bits, and a number beyond the
    // range of a double (which the library refuses as an overflow).
    char small[64];
    std::string large;
    const char* text = small;
    if (len < sizeof small) {
      std::memcpy(small, str, len);
      small[len] = '\0';
    } else {
      large.assign(str, len);
      text = large.c_str();
    }
    const std::string_view view(text, len);
    const bool integral = view.find_first_of(".eE") == std::string_view::npos;
    if (integral) {
      char* end = nullptr;
      errno = 0;
      if (text[0] == '-') {
        long long v = std::strtoll(text, &end, 10);
        if (errno == 0 && end == text + len) return out_.number_integer(v);
      } else {
        unsigned long long v = std::strtoull(text, &end, 10);
        if (errno == 0 && end == text + len) return out_.number_unsigned(v);
      }
      return out_.raw_number(view);
    }
    const std::optional<double> d = base::read_c_double(view);
    if (!d) return out_.raw_number(view);
    static const std::string no_text;
    return out_.number_float(*d, no_text);
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    if (marked_numbers_ && len > 0 && str[0] == kNumberMark)
      return out_.raw_number(std::string_view(str + 1, len - 1));
    std::string v(str, len);
    return base::utf8::is_valid(v) && out_.string(v);
  }
  bool StartObject() { return out_.start_object(static_cast<std::size_t>(-1)); }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    std::string v(str, len);
    return base::utf8::is_valid(v) && out_.key(v);
  }
  bool EndObject(rapidjson::SizeType) { return out_.end_object(); }
  bool StartArray() { return out_.start_array(static_cast<std::size_t>(-1)); }
  bool EndArray(rapidjson::SizeType) { return out_.end_array(); }

 private:
  DepthLimitedBuilder& out_;
  bool marked_numbers_;
};

// Calls `visit(i)` for each byte i of the JSON text `text` that lies
// outside its strings (their quotes and contents are skipped, escapes
// included); `visit` returns the last byte it took in, after which the
// walk goes on.
template <class Visit>
void for_each_outside_strings(std::string_view text, const Visit& visit) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    i = visit(i);
  }
}

// The tokenizer refuses a number whose integer part or exponent leaves the
// range of a double (an RSA modulus has 617 digits) instead of handing its
// text over. Such numbers, which read as raw numbers, are put in quotes
// behind kNumberMark for a second attempt; nothing else changes. `text`
// must be valid UTF-8, so that the mark stands for nothing else.
bool quote_huge_numbers(std::string_view text, std::string& out) {
  bool changed = false;
  size_t copied = 0;
  for_each_outside_strings(text, [&](size_t i) {
    const char c = text[i];
    if (c != '-' && (c < '0' || c > '9')) return i;
    size_t end = text.find_first_not_of("+-.0123456789eE", i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view number = text.substr(i, end - i);
    const bool integral = number.find_first_of(".eE") == std::string_view::npos;
    const size_t digits = number.size() - (number[0] == '-' ? 1 : 0);
    // An integer of more than 20 digits never fits 64 bits; any other
    // number is huge when no double holds it.
    if ((integral && digits > 20) || (!integral && !base::read_c_double(number))) {
      if (!changed) out.reserve(text.size() + 64);
      out.append(text.substr(copied, i - copied));
      out += '"';
      out += kNumberMark;
      out.append(number);
      out += '"';
      copied = end;
      changed = true;
    }
    return end - 1;
  });
  if (changed) out.append(text.substr(copied));
  return changed;
}

// Runs `f` with a reader. Texts up to 4 KiB share one reader per thread,
// whose working stack (bounded by the text's size) then stays allocated
// instead of being allocated for every text; longer texts get their own.
// Nothing that runs inside `f` reads another text, so the shared reader is
// never used twice at once.
template <class F>
auto with_reader(std::size_t text_size, F&& f) {
  if (text_size <= 4096) {
    thread_local rapidjson::Reader shared;
    return f(shared);
  }
  rapidjson::Reader own;
  return f(own);
}

// The fast attempt: a value, or nothing when the text must go to the
// library's parser (or, when `expired` is set, when the deadline passed).
std::optional<nlohmann::json> parse_fast(std::string_view text,
                                         DepthLimitedBuilder::Deadline deadline, bool& expired,
                                         bool marked_numbers = false, bool* too_big = nullptr) {
  try {
    nlohmann::json out;
    DepthLimitedBuilder builder(out, deadline);
    FastTextReader handler(builder, marked_numbers);
    rapidjson::MemoryStream bytes(text.data(), text.size());
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseErrorCode code = rapidjson::kParseErrorNone;
    with_reader(text.size(), [&](rapidjson::Reader& reader) {
      code = reader.Parse<kFlags>(bytes, handler).Code();
    });
    expired = builder.expired();
    if (too_big != nullptr) *too_big = code == rapidjson::kParseErrorNumberTooBig;
    if (code != rapidjson::kParseErrorNone) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<nlohmann::json> parse_until(std::string_view text, DepthLimitedBuilder::Deadline deadline) {
  VLX_TRY(refuse_nul(text));
  bool expired = false;
  bool too_big = false;
  if (auto fast = parse_fast(text, deadline, expired, false, &too_big)) return std::move(*fast);
  if (expired) return fail("deadline passed while reading the text");
  if (std::string quoted;
      too_big && base::utf8::is_valid(text) && quote_huge_numbers(text, quoted)) {
    if (auto fast = parse_fast(quoted, deadline, expired, true)) return std::move(*fast);
    if (expired) return fail("deadline passed while reading the text");
  }
  try {
    nlohmann::json out;
    DepthLimitedBuilder builder(out, deadline);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
      if (builder.too_deep()) return fail("recursion limit exceeded");
      if (builder.expired()) return fail("deadline passed while reading the text");
      return fail("invalid JSON text");
    }
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

bool contains_raw_number(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::binary:
      return true;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& v : j)
        if (contains_raw_number(v)) return true;
      return false;
    default:
      return false;
  }
}

// Only reached for values that hold a raw number: everything else is the
// library's own text.
void dump_with_raw_numbers(const nlohmann::json& j, std::string& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        dump_with_raw_numbers(v, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        out += nlohmann::json(key).dump();
        out += ':';
        dump_with_raw_numbers(v, out);
      }
      out += '}';
      return;
    }
    default:
      if (is_raw_number(j)) {
        out += raw_number_text(j);
      } else {
        out += j.dump();
      }
  }
}

}  // namespace

bool is_raw_number(const nlohmann::json& j) {
  return j.is_binary() && j.get_binary().has_subtype() &&
         j.get_binary().subtype() == kRawNumberSubtype;
}

std::string_view raw_number_text(const nlohmann::json& j) {
  const auto& bytes = j.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

nlohmann::json raw_number(std::string_view text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                kRawNumberSubtype);
}

double raw_number_value(const nlohmann::json& j) {
  const std::string_view text = raw_number_text(j);
  if (auto d = base::read_c_double(text)) return *d;
  // read_c_double refuses only a number beyond the range of a double.
  return !text.empty() && text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
}

Result<std::string> dump(const nlohmann::json& j) {
  try {
    if (!contains_raw_number(j)) return j.dump();
    std::string out;
    dump_with_raw_numbers(j, out);
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<void> refuse_nul(std::string_view text) {
  if (auto at = text.find('\0'); at != std::string_view::npos)
    return fail("invalid JSON text: NUL byte at offset " + std::to_string(at));
  return {};
}

Result<nlohmann::json> parse(std::string_view text) { return parse_until(text, std::nullopt); }

Result<nlohmann::json> parse(std::string_view text,
                             std::chrono::steady_clock::time_point deadline) {
  return parse_until(text, deadline);
}

std::string_view module_numbers_as_json(std::string_view text, std::string& scratch) {
  if (text.find('.') == std::string_view::npos) return text;
  bool changed = false;
  size_t copied = 0;
  for_each_outside_strings(text, [&](size_t i) {
    if (text[i] == '.' && (i == 0 || text[i - 1] < '0' || text[i - 1] > '9')) {
      if (!changed) {
        scratch.clear();
        scratch.reserve(text.size() + 16);
        changed = true;
      }
      scratch.append(text.substr(copied, i - copied));
      scratch += '0';
      copied = i;
    }
    return i;
  });
  if (!changed) return text;
  scratch.append(text.substr(copied));
  return scratch;
}

// The bytes are checked first (eight at a time while they are ASCII): a NUL
// is refused outright, since the reader would take it for the end of the
// text. The reader then checks the grammar iteratively (no recursion however
// deep the text) and builds nothing.
Result<void> check(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (((w & kHigh) | ((w - kOnes) & ~w & kHigh)) != 0) break;  // non-ASCII or NUL
  }
  if (i < n) {
    const std::string_view rest = text.substr(i);
    if (rest.find('\0') != std::string_view::npos) return fail("NUL byte in the text");
    if (!base::utf8::is_valid(rest)) return fail("invalid UTF-8");
  }
  // The tokenizer turns some numbers past the double range (2e308) into
  // infinities instead of refusing them; a reader of the text would then
  // fail later in other words, so such a number is refused here.
  struct FiniteNumbers : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, FiniteNumbers> {
    bool Double(double d) { return std::isfinite(d); }
  };
  rapidjson::MemoryStream in(p, n);
  FiniteNumbers handler;
  const rapidjson::ParseResult r = with_reader(n, [&](rapidjson::Reader& reader) {
    return reader.Parse<rapidjson::kParseIterativeFlag>(in, handler);
  });
  if (r.IsError()) {
    const rapidjson::ParseErrorCode code = r.Code() == rapidjson::kParseErrorTermination
                                               ? rapidjson::kParseErrorNumberTooBig
                                               : r.Code();
    return fail(std::string(rapidjson::GetParseError_En(code)) + " (at byte " +
                std::to_string(r.Offset()) + ")");
  }
  return {};
}

}  // namespace virelantix::opawasm::builtins::json_io
