/*
 * Orders JSON values for the policy language. compare ranks each value by kind and compares within
 * a kind only when the ranks agree. Numbers include json_io's raw numbers, held in binary nodes,
 * which compare exactly by their digits when both are integers and through long double otherwise.
 * A caller may pass a SetElements callback that marks nodes as sets, and such nodes sort after
 * every other kind. as_set sorts with compare and keeps one value from each run of equal values.
 */
#include "opawasm/builtins/value_order.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "opawasm/builtins/json_io.h"

namespace virelantix::opawasm::builtins::value_order {
namespace {

// A binary node ranks as a number only when json_io calls it a raw number. Any other binary node,
// like an object or any kind not listed, gets the last rank.
int rank(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return 0;
    case nlohmann::json::value_t::boolean:
      return 1;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return 2;
    case nlohmann::json::value_t::binary:
      return json_io::is_raw_number(j) ? 2 : 5;
    case nlohmann::json::value_t::string:
      return 3;
    case nlohmann::json::value_t::array:
      return 4;
    default:
      return 5;
  }
}

// Uses only operator<, so it serves sizes, strings, views, bools and long doubles alike.
template <class T>
int sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The digits of an integer's text without its sign, leading zeros dropped;
// nothing for a text with a fraction or an exponent.
std::optional<std::string_view> integer_digits(std::string_view text) {
  // "-0012" gives "12", and "000" keeps a single "0". Texts such as "1e400" or "-2.5E+999" hold a
  // non-digit and give nothing.
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  return text;
}

long double number_value(const nlohmann::json& j) {
  if (json_io::is_raw_number(j)) return json_io::raw_number_value(j);
  return j.get<long double>();
}

int compare_numbers(const nlohmann::json& a, const nlohmann::json& b) {
  if (json_io::is_raw_number(a) && json_io::is_raw_number(b)) {
    // Two integers beyond 64 bits compare exactly: by sign, then by their
    // digits' count and the digits themselves.
    const std::string_view ta = json_io::raw_number_text(a), tb = json_io::raw_number_text(b);
    const auto da = integer_digits(ta), db = integer_digits(tb);
    if (da && db) {
      const bool an = ta[0] == '-', bn = tb[0] == '-';
      if (an != bn) return an ? -1 : 1;
      // Digit strings of equal length compare byte by byte in numeric order, so length decides
      // first and 20 digits sort before 21. For two negatives the result flips, so
      // -100000000000000000000 sorts before -18446744073709551617.
      int c = da->size() != db->size() ? sign(da->size(), db->size()) : sign(*da, *db);
      return an ? -c : c;
    }
  }
  // Two raw numbers with a fraction or exponent, or one raw and one ordinary number, compare as
  // long double.
  if (json_io::is_raw_number(a) || json_io::is_raw_number(b))
    return sign(number_value(a), number_value(b));
  if (a.is_number_float() || b.is_number_float())
    return sign(a.get<long double>(), b.get<long double>());
  // Both integers: a negative one sorts first; otherwise compare as unsigned.
  const bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<int64_t>() < 0;
  const bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<int64_t>() < 0;
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  if (a_neg) return sign(a.get<int64_t>(), b.get<int64_t>());
  // Both values are non-negative here, so reading either storage as uint64_t keeps its value.
  return sign(a.get<uint64_t>(), b.get<uint64_t>());
}

int compare_sequences(const nlohmann::json& a, const nlohmann::json& b,
                      const SetElements* sets) {
  // [1] sorts before [1,0], because the prefix is equal and the shorter sequence comes first. [2]
  // sorts after [1,5], because the first difference decides.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (int c = compare(a[i], b[i], sets); c != 0) return c;
  return sign(a.size(), b.size());
}

}  // namespace

int compare(const nlohmann::json& a, const nlohmann::json& b, const SetElements* sets) {
  // Sets are tested before rank, so a set's elements node is never ranked as an ordinary array.
  if (sets) {
    // Sets sort after every other kind.
    const nlohmann::json* sa = (*sets)(a);
    const nlohmann::json* sb = (*sets)(b);
    if (sa && sb) return compare_sequences(*sa, *sb, sets);
    if (sa || sb) return sa ? 1 : -1;
  }
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0:
      return 0;
    case 1:
      return sign(a.get<bool>(), b.get<bool>());
    case 2:
      return compare_numbers(a, b);
    case 3: {
      const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 4:
      return compare_sequences(a, b, sets);
    default: {
      // Members of a JSON object iterate in key byte order.
      auto ia = a.begin(), ib = b.begin();
      for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        // The first differing key decides before any value is looked at.
        if (int c = ia.key().compare(ib.key()); c != 0) return c < 0 ? -1 : 1;
        if (int c = compare(ia.value(), ib.value(), sets); c != 0) return c;
      }
      return sign(a.size(), b.size());
    }
  }
}

nlohmann::json::array_t as_set(std::vector<nlohmann::json> values) {
  // Sorting places equal values next to each other, so comparing with the last kept value is
  // enough: [2,1,2] becomes [1,2]. 1 and 1.0 compare equal, so only one of them stays.
  std::sort(values.begin(), values.end(),
            [](const nlohmann::json& x, const nlohmann::json& y) { return compare(x, y) < 0; });
  nlohmann::json::array_t out;
  out.reserve(values.size());
  for (auto& v : values)
    if (out.empty() || compare(out.back(), v) != 0) out.push_back(std::move(v));
  return out;
}

}  // namespace virelantix::opawasm::builtins::value_order
