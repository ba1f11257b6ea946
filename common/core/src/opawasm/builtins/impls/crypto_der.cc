// DER reading with the rules of Go's cryptobyte package (see
// crypto_internal.h), and the small value forms the certificate view needs.

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/calendar.h"
#include "opawasm/builtins/impls/crypto_internal.h"

namespace virelantix::opawasm::builtins::impls::crypto::internal {
namespace {

// `n` decimal digits at `s[at]`, or -1.
int64_t digits(std::string_view s, std::size_t at, std::size_t n) {
  // Accumulates base-10 digits; a span past the end or any non-digit gives -1. For example,
  // digits("2024", 0, 4) is 2024 and digits("20x4", 0, 4) is -1.
  if (at + n > s.size()) return -1;
  int64_t v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The zone part of a time text: "Z", or "+hhmm" / "-hhmm" of a non-zero
// offset (a zero offset is written "Z" in the canonical form, which is the
// only form accepted).
bool read_zone(std::string_view s, std::size_t at, int* offset) {
  // Only the exact remaining length is accepted, so "Z" or "+hhmm" must end the text, and any
  // trailing byte fails.
  if (s.size() == at + 1 && s[at] == 'Z') {
    *offset = 0;
    return true;
  }
  if (s.size() != at + 5 || (s[at] != '+' && s[at] != '-')) return false;
  const int64_t hh = digits(s, at + 1, 2), mm = digits(s, at + 3, 2);
  // The offset is signed seconds, so "-0130" gives -(1 * 3600 + 30 * 60) = -5400.
  if (hh < 0 || mm < 0 || hh > 23 || mm > 59 || (hh == 0 && mm == 0)) return false;
  *offset = static_cast<int>((hh * 3600 + mm * 60) * (s[at] == '-' ? -1 : 1));
  return true;
}

// Fields come from digits and so are never negative; only the upper bounds need checking, with the
// day limited by base::days_in_month for that year and month.
bool valid_fields(const Time& t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= static_cast<int>(base::days_in_month(t.year, static_cast<uint32_t>(t.month))) &&
         t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

}  // namespace

// Seconds are always printed, a fraction only when nanos is non-zero and without its trailing
// zeros (500000000 gives ".5"), and a zero offset as "Z".
std::string Time::rfc3339() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(year),
                month, day, hour, minute, second);
  std::string out = buf;
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_seconds == 0) return out + "Z";
  const int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  // Hours and minutes of the absolute offset, so -5400 seconds prints "-01:30".
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', abs / 3600,
                abs % 3600 / 60);
  return out + buf;
}

// Days from base::days_from_civil times 86400, plus the time of day, minus the offset; 01:30 at
// "+0130" is midnight UTC of the same day.
int64_t Time::unix_seconds() const {
  return base::days_from_civil({year, static_cast<uint32_t>(month), static_cast<uint32_t>(day)}) *
             86400 +
         hour * 3600 + minute * 60 + second - offset_seconds;
}

// Reads one tag-length-value element from the front of s_ and moves past it, leaving s_ untouched
// on any failure. Only single-byte tags and lengths of up to four bytes are read.
bool Der::read_raw(Der* contents, std::string_view* element, uint8_t* tag) {
  if (s_.size() < 2) return false;
  const auto t = static_cast<uint8_t>(s_[0]);
  const auto len_byte = static_cast<uint8_t>(s_[1]);
  if ((t & 0x1f) == 0x1f) return false;  // high tag numbers are not read
  std::size_t header = 2;
  uint64_t length = 0;
  if ((len_byte & 0x80) == 0) {
    length = len_byte;
  } else {
    const std::size_t n = len_byte & 0x7f;
    if (n == 0 || n > 4 || s_.size() < 2 + n) return false;
    for (std::size_t i = 0; i < n; ++i) length = length << 8 | static_cast<uint8_t>(s_[2 + i]);
    // The shortest form only: no long form below 128, no leading zero byte.
    if (length < 128 || (length >> ((n - 1) * 8)) == 0) return false;
    header = 2 + n;
  }
  // The length is compared with the bytes left after the header rather than added to the header,
  // so a large length cannot wrap the sum.
  if (length > s_.size() - header) return false;
  if (tag) *tag = t;
  if (element) *element = s_.substr(0, header + length);
  if (contents) *contents = Der(s_.substr(header, length));
  s_.remove_prefix(header + length);
  return true;
}

bool Der::read_any(Der* contents, uint8_t* tag) { return read_raw(contents, nullptr, tag); }

bool Der::read_any_element(std::string_view* element, uint8_t* tag) {
  return read_raw(nullptr, element, tag);
}

// Reads on a copy and keeps it only when the tag matches, so a wrong tag leaves the reader where
// it was and the caller can try another.
bool Der::read(uint8_t want, Der* contents) {
  Der copy = *this;
  uint8_t t = 0;
  Der c;
  if (!copy.read_raw(&c, nullptr, &t) || t != want) return false;
  *this = copy;
  if (contents) *contents = c;
  return true;
}

bool Der::read_element(uint8_t want, std::string_view* element) {
  Der copy = *this;
  uint8_t t = 0;
  std::string_view e;
  if (!copy.read_raw(nullptr, &e, &t) || t != want) return false;
  *this = copy;
  if (element) *element = e;
  return true;
}

// True both when the tag is absent (present set to false) and when it is present and reads; false
// only when the element under that tag is malformed. skip_optional below follows the same rule.
bool Der::read_optional(uint8_t tag, Der* contents, bool* present) {
  *present = peek(tag);
  return !*present || read(tag, contents);
}

bool Der::skip_optional(uint8_t tag) { return !peek(tag) || read(tag, nullptr); }

// The first encoded value is split into two components. An empty body or any malformed component
// fails; out is cleared first, so on failure it may hold the components read so far.
bool Der::read_oid(Oid* out) {
  Der c;
  if (!read(tag::kOid, &c) || c.empty()) return false;
  std::string_view b = c.bytes();
  out->clear();
  // Base-128 components, each in its shortest form and below 2^31.
  auto next = [&](int64_t* v) {
    int64_t r = 0;
    for (int i = 0; !b.empty(); ++i) {
      // At most five bytes, and the value must be below 2^24 before each further shift, so every
      // component stays below 2^31; a component still open when the bytes run out fails.
      if (i == 5 || r >= (int64_t{1} << (31 - 7))) return false;
      const auto byte = static_cast<uint8_t>(b[0]);
      b.remove_prefix(1);
      // A leading 0x80 would add a zero group in front, which the shortest form forbids.
      if (i == 0 && byte == 0x80) return false;
      r = r << 7 | (byte & 0x7f);
      if ((byte & 0x80) == 0) return *v = r, true;
    }
    return false;
  };
  int64_t v = 0;
  if (!next(&v)) return false;
  // The first value packs 40 * a + b, and values of 80 and above always belong to arc 2: 43 gives
  // 1.3 and 85 gives 2.5.
  if (v < 80) {
    out->push_back(v / 40);
    out->push_back(v % 40);
  } else {
    out->push_back(2);
    out->push_back(v - 80);
  }
  while (!b.empty()) {
    if (!next(&v)) return false;
    out->push_back(v);
  }
  return true;
}

bool Der::read_boolean(bool* out) {
  Der c;
  if (!read(tag::kBoolean, &c) || c.bytes().size() != 1) return false;
  const auto b = static_cast<uint8_t>(c.bytes()[0]);
  // Only 0x00 (false) and 0xff (true) are accepted.
  if (b != 0 && b != 0xff) return false;
  *out = b == 0xff;
  return true;
}

bool Der::read_integer_bytes(uint8_t want, std::string_view* out) {
  Der c;
  if (!read(want, &c)) return false;
  const std::string_view b = c.bytes();
  if (b.empty()) return false;
  if (b.size() > 1) {
    const auto b0 = static_cast<uint8_t>(b[0]), b1 = static_cast<uint8_t>(b[1]);
    // Refuses two's-complement encodings that are not the shortest: 00 7f (a redundant leading
    // zero) or ff 80 (a redundant leading 0xff).
    if ((b0 == 0 && (b1 & 0x80) == 0) || (b0 == 0xff && (b1 & 0x80) != 0)) return false;
  }
  *out = b;
  return true;
}

bool Der::read_int64(int64_t* out, uint8_t want) {
  std::string_view b;
  if (!read_integer_bytes(want, &b) || b.size() > 8) return false;
  // Starts from all ones when the first byte is negative, which sign-extends, so ff 80 yields
  // -128.
  uint64_t v = (static_cast<uint8_t>(b[0]) & 0x80) ? ~uint64_t{0} : 0;
  for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
  *out = static_cast<int64_t>(v);
  return true;
}

bool Der::read_bit_string(std::string_view* bytes, int* unused_bits) {
  Der c;
  if (!read(tag::kBitString, &c) || c.empty()) return false;
  std::string_view b = c.bytes();
  const auto pad = static_cast<uint8_t>(b[0]);
  b.remove_prefix(1);
  // The first byte counts the unused low bits of the last byte, 0 to 7. An empty string must
  // declare 0, and the unused bits must be zero, so 3 unused bits with a last byte of 0x04 fails.
  if (pad > 7 || (b.empty() && pad != 0) ||
      (!b.empty() && (static_cast<uint8_t>(b.back()) & ((1u << pad) - 1)) != 0))
    return false;
  *bytes = b;
  *unused_bits = pad;
  return true;
}

bool Der::read_utc_time(Time* out) {
  Der c;
  if (!read(tag::kUtcTime, &c)) return false;
  const std::string_view s = c.bytes();
  Time t;
  const int64_t yy = digits(s, 0, 2);
  if (yy < 0) return false;
  // Years 50 to 99 are 1950 to 1999 (RFC 5280 section 4.1.2.5.1).
  t.year = yy < 50 ? 2000 + yy : 1900 + yy;
  const int64_t mo = digits(s, 2, 2), d = digits(s, 4, 2), h = digits(s, 6, 2),
                mi = digits(s, 8, 2);
  if (mo < 0 || d < 0 || h < 0 || mi < 0) return false;
  t.month = static_cast<int>(mo);
  t.day = static_cast<int>(d);
  t.hour = static_cast<int>(h);
  t.minute = static_cast<int>(mi);
  // Without seconds the zone starts at offset 10; "2401020304Z" reads as 2024-01-02 03:04:00 UTC.
  std::size_t at = 10;
  // Seconds may be left out, which the reference accepts too.
  if (const int64_t sec = digits(s, 10, 2); sec >= 0) {
    t.second = static_cast<int>(sec);
    at = 12;
  }
  if (!read_zone(s, at, &t.offset_seconds) || !valid_fields(t)) return false;
  *out = t;
  return true;
}

bool Der::read_generalized_time(Time* out) {
  Der c;
  if (!read(tag::kGeneralizedTime, &c)) return false;
  const std::string_view s = c.bytes();
  Time t;
  const int64_t y = digits(s, 0, 4), mo = digits(s, 4, 2), d = digits(s, 6, 2), h = digits(s, 8, 2),
                mi = digits(s, 10, 2), sec = digits(s, 12, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return false;
  t.year = y;
  t.month = static_cast<int>(mo);
  t.day = static_cast<int>(d);
  t.hour = static_cast<int>(h);
  t.minute = static_cast<int>(mi);
  t.second = static_cast<int>(sec);
  std::size_t at = 14;
  // The zone follows directly at offset 14 unless a fraction starts there.
  if (at < s.size() && s[at] == '.') {
    // A fraction of one to nine digits, the last not zero (the canonical
    // form, which is the only one accepted).
    std::size_t n = 0;
    while (at + 1 + n < s.size() && s[at + 1 + n] >= '0' && s[at + 1 + n] <= '9') ++n;
    // s[at + n] is the last fraction digit, so ".120" fails, while ".12" is scaled by ten seven
    // times to 120000000 nanos.
    if (n == 0 || n > 9 || s[at + n] == '0') return false;
    int64_t frac = digits(s, at + 1, n);
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
    t.nanos = frac;
    at += 1 + n;
  }
  if (!read_zone(s, at, &t.offset_seconds) || !valid_fields(t)) return false;
  *out = t;
  return true;
}

// Renders an encoded OID body as dotted decimal with no limit on component size. Returns nullopt
// for empty, non-minimal or cut-off input, or when OpenSSL fails.
std::optional<std::string> oid_text(std::string_view b) {
  if (b.empty()) return std::nullopt;
  // Components of any size: accumulated in a BIGNUM.
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> v(BN_new(), BN_free);
  if (!v) return std::nullopt;
  std::string out;
  bool first = true;
  std::size_t i = 0;
  while (i < b.size()) {
    BN_zero(v.get());
    if (static_cast<uint8_t>(b[i]) == 0x80) return std::nullopt;  // not the shortest form
    for (;;) {
      if (i == b.size()) return std::nullopt;  // cut off
      const auto byte = static_cast<uint8_t>(b[i++]);
      if (BN_lshift(v.get(), v.get(), 7) != 1 || BN_add_word(v.get(), byte & 0x7f) != 1)
        return std::nullopt;
      if ((byte & 0x80) == 0) break;
    }
    char* dec = nullptr;
    if (first) {
      // The first component packs two: 40 * a + b, with a in 0..2.
      int a = 2;
      // Only a value of at most seven bits can be below 80, so anything larger belongs to arc 2
      // and has 80 subtracted; 85 gives "2.5".
      if (BN_num_bits(v.get()) <= 7 && BN_get_word(v.get()) < 80)
        a = static_cast<int>(BN_get_word(v.get()) / 40);
      if (BN_sub_word(v.get(), static_cast<BN_ULONG>(40 * a)) != 1) return std::nullopt;
      dec = BN_bn2dec(v.get());
      if (dec == nullptr) return std::nullopt;
      out = std::to_string(a) + "." + dec;
      first = false;
    } else {
      dec = BN_bn2dec(v.get());
      if (dec == nullptr) return std::nullopt;
      out += ".";
      out += dec;
    }
    OPENSSL_free(dec);
  }
  return out;
}

// Converts big-endian integer bytes to decimal text, reading them as two's complement when
// is_signed; both empty input and an OpenSSL failure give "0".
std::string decimal_text(std::string_view bytes, bool is_signed) {
  if (bytes.empty()) return "0";
  const bool negative = is_signed && (static_cast<uint8_t>(bytes[0]) & 0x80) != 0;
  std::string mag(bytes);
  if (negative) {
    // Two's complement: invert and add one.
    for (char& c : mag) c = static_cast<char>(~static_cast<uint8_t>(c));
    // Adds one from the lowest byte, carrying while a byte wraps to zero. Signed ff ff inverts to
    // 00 00 and becomes 00 01, which prints as -1.
    for (std::size_t i = mag.size(); i-- > 0;) {
      if (++reinterpret_cast<uint8_t&>(mag[i]) != 0) break;
    }
  }
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(mag.data()), static_cast<int>(mag.size()),
                nullptr),
      BN_free);
  if (!bn) return "0";
  // BN_bin2bn reads the magnitude as unsigned, so the sign is applied afterwards; signed 80
  // becomes magnitude 128 and prints as -128.
  BN_set_negative(bn.get(), negative ? 1 : 0);
  char* dec = BN_bn2dec(bn.get());
  if (dec == nullptr) return "0";
  std::string out = dec;
  OPENSSL_free(dec);
  return out;
}

}  // namespace virelantix::opawasm::builtins::impls::crypto::internal
