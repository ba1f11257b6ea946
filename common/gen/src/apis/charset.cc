#include "apis/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "apis/ascii.h"
#include "base/utf8.h"

namespace virelantix::apis {

namespace {

using internal::ascii_lower;
using internal::trim_ows;

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  if (error) {
    out.append("\xEF\xBF\xBD");
  } else {
    out.append(buf, size_t(n));
  }
}

// Writes U+FFFD for every undecodable sequence; ICU's own substitution uses
// the code page's substitution character, which for some is U+001A.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset/close/clone: nothing to write
  static const UChar kReplacement[] = {0xFFFD};
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, err);
}

std::string utf16_to_utf8(const std::vector<UChar>& units, int32_t length) {
  std::string out;
  out.reserve(size_t(length));
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U16_NEXT(units.data(), i, length, c);
    append_utf8(out, U_IS_SURROGATE(c) ? 0xFFFD : c);
  }
  return out;
}

// Decodes with an ICU converter; nullopt when ICU does not know the label.
std::optional<std::string> decode_with_icu(std::string_view bytes, const std::string& label) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(label.c_str(), &status),
                                                          ucnv_close);
  if (U_FAILURE(status) || !conv) return std::nullopt;
  ucnv_setToUCallBack(conv.get(), replace_with_fffd, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  std::string out;
  std::vector<UChar> units(64 * 1024);
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  // Converted in chunks so that no buffer is sized from the body's length;
  // a lead surrogate that ends a full chunk is carried into the next one so
  // that a pair is never split.
  UChar carry = 0;
  bool has_carry = false;
  while (true) {
    UChar* target = units.data();
    if (has_carry) *target++ = carry;
    has_carry = false;
    status = U_ZERO_ERROR;
    ucnv_toUnicode(conv.get(), &target, units.data() + units.size(), &source, source_end, nullptr,
                   /*flush=*/true, &status);
    auto produced = int32_t(target - units.data());
    const bool more = status == U_BUFFER_OVERFLOW_ERROR;
    if (more && produced > 0 && U16_IS_LEAD(units[size_t(produced - 1)])) {
      carry = units[size_t(produced - 1)];
      has_carry = true;
      --produced;
    }
    out += utf16_to_utf8(units, produced);
    if (!more) break;
  }
  return out;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    const std::string_view rest = content_type.substr(pos + 1);
    const size_t next = rest.find(';');
    const std::string_view param = rest.substr(0, next);
    if (const size_t eq = param.find('='); eq != std::string_view::npos) {
      if (ascii_lower(trim_ows(param.substr(0, eq))) == "charset") {
        std::string_view value = trim_ows(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return base::utf8::lossy(body.substr(3));
  if (body.substr(0, 2) == "\xFF\xFE")
    return decode_with_icu(body.substr(2), "UTF-16LE").value_or(std::string());
  if (body.substr(0, 2) == "\xFE\xFF")
    return decode_with_icu(body.substr(2), "UTF-16BE").value_or(std::string());

  const std::string label = ascii_lower(charset_of(content_type));
  // Labels are short; a long one is not a charset name and is not handed to ICU.
  if (label.empty() || label == "utf-8" || label == "utf8" || label.size() > 64)
    return base::utf8::lossy(body);
  if (auto text = decode_with_icu(body, label)) return *std::move(text);
  return base::utf8::lossy(body);
}

}  // namespace virelantix::apis
