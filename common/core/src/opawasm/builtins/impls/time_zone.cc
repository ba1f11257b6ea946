#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/try.h"
#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time::internal {
namespace {

// The folder of the compiled zone files that the date library reads too.
constexpr const char* kTzDir = "/usr/share/zoneinfo/";

// The database's own index of names: one line per zone ("Z <name> ...") and
// per link ("L <target> <name>"), as the tz project publishes it.
constexpr const char* kTzdataIndex = "tzdata.zi";

// Zone files are a few kilobytes; anything far larger is not one.
constexpr std::streamsize kMaxZoneFile = 1 << 20;
constexpr size_t kMaxFooter = 256;

std::unordered_set<std::string> names_from_index(std::istream& in) {
  std::unordered_set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2 || line[1] != ' ' || (line[0] != 'Z' && line[0] != 'L')) continue;
    std::istringstream fields(line);
    std::string kind, first, second;
    fields >> kind >> first >> second;
    if (kind == "Z" && !first.empty()) names.insert(first);
    if (kind == "L" && !second.empty()) names.insert(second);
  }
  return names;
}

// Without the index, the library's own listing of the zone folder stands in,
// minus the entries that are not IANA names (the machine's zone and the
// alternative trees of the same data).
std::unordered_set<std::string> names_from_library() {
  std::unordered_set<std::string> names;
  try {
    for (const auto& zone : date::get_tzdb().zones) {
      const std::string& n = zone.name();
      if (n == "localtime" || n == "posixrules" || n.rfind("posix/", 0) == 0 ||
          n.rfind("right/", 0) == 0)
        continue;
      names.insert(n);
    }
  } catch (const std::exception&) {
    // No database at all: no name is valid.
  }
  return names;
}

const std::unordered_set<std::string>& iana_names() {
  static const std::unordered_set<std::string> names = [] {
    std::ifstream in(std::string(kTzDir) + kTzdataIndex);
    if (in) {
      auto from_index = names_from_index(in);
      if (!from_index.empty()) return from_index;
    }
    return names_from_library();
  }();
  return names;
}

// A zone file's bytes, or nothing when it cannot be read or is far too big.
std::optional<std::string> read_zone_file(const std::string& name) {
  std::ifstream in(kTzDir + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(static_cast<size_t>(kMaxZoneFile), '\0');
  in.read(data.data(), kMaxZoneFile);
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// The POSIX TZ rule on the last line of a zone file, version 2 or later:
// "TZif" + version byte ... "\n" + rule + "\n" at the very end. The rule has
// no newline, so the last two newlines of the file enclose it.
std::optional<PosixTz> footer_rule(std::string_view data) {
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n')
    return std::nullopt;
  const size_t open = data.rfind('\n', data.size() - 2);
  if (open == std::string::npos || data.size() - 2 - open > kMaxFooter) return std::nullopt;
  return parse_posix_tz(data.substr(open + 1, data.size() - 2 - open));
}

// True for a version 2+ zone file that lists no transitions (RFC 8536): its
// footer rule then gives local time at every instant. Layout: a 44-byte header
// ("TZif", version, 15 reserved bytes, then the big-endian 32-bit counts
// isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt), the version 1 data
// block those counts size with 4-byte times, and a second header and block
// with 8-byte times, which is the one that counts.
bool lists_no_transitions(std::string_view data) {
  constexpr size_t kHeader = 44;
  auto count = [&](size_t header, int index) -> uint64_t {
    const size_t at = header + 20 + 4 * static_cast<size_t>(index);
    uint64_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(data[at + k]);
    return v;
  };
  if (data.size() < kHeader || data.compare(0, 4, "TZif") != 0 || data[4] < '2') return false;
  const uint64_t v1_block =
      count(0, 0) + count(0, 1) + count(0, 2) * 8 + count(0, 3) * 5 + count(0, 4) * 6 + count(0, 5);
  if (v1_block > data.size() - kHeader || data.size() - kHeader - v1_block < kHeader) return false;
  const size_t second = kHeader + static_cast<size_t>(v1_block);
  if (data.compare(second, 4, "TZif") != 0) return false;
  return count(second, 3) == 0;
}

// What one zone needs for an offset: the library's table of listed
// transitions, and the file's rule for the instants after the last of them.
// The library repeats the last listed offset forever instead, which drops
// daylight time after the listing ends (2037 in the system's files). A zone
// that lists no transitions is its rule alone: the date library skips such a
// file ("Factory") when it reads the folder, though the name is on the list.
struct Zone {
  const date::time_zone* listed = nullptr;  // null for a zone that is its rule alone
  int64_t rule_from = 0;                    // first second that the rule governs
  std::optional<PosixTz> rule;
};

// Zones by name, filled on first use (names come only from the IANA list, so
// the map stays small). Null when neither the date library nor the zone file
// gives the zone.
const Zone* find_zone(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, Zone> zones;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = zones.find(name); it != zones.end()) return &it->second;
  const std::optional<std::string> data = read_zone_file(name);
  Zone z;
  if (data) z.rule = footer_rule(*data);
  try {
    z.listed = date::locate_zone(name);
    const auto last = z.listed->get_info(date::sys_days{date::year{32000} / 1 / 1});
    z.rule_from = last.begin.time_since_epoch().count();
  } catch (const std::exception&) {
    if (!data || !z.rule || !lists_no_transitions(*data)) return nullptr;
    z.listed = nullptr;
    z.rule_from = INT64_MIN;
  }
  return &zones.emplace(name, std::move(z)).first->second;
}

}  // namespace

bool is_iana_zone_name(std::string_view name) { return iana_names().count(std::string(name)) != 0; }

std::vector<std::string> iana_zone_names() {
  const auto& names = iana_names();
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

Result<int64_t> zone_offset(const std::string& name, int64_t unix_seconds) {
  VLX_ASSIGN_OR_RETURN(auto info, zone_offset_and_abbreviation(name, unix_seconds));
  return info.first;
}

Result<std::pair<int64_t, std::string>> zone_offset_and_abbreviation(const std::string& name,
                                                                     int64_t unix_seconds) {
  auto invalid = [&] {
    return fail("Could not parse timezone: '" + name + "' is not a valid timezone");
  };
  // The name must be on the list before it is used for anything else.
  if (!is_iana_zone_name(name)) return invalid();
  const Zone* zone = find_zone(name);
  if (zone == nullptr) return invalid();
  const Zone& z = *zone;
  if (z.rule && unix_seconds >= z.rule_from)
    return std::make_pair(z.rule->offset_at(unix_seconds), z.rule->name_at(unix_seconds));
  if (z.listed == nullptr) return invalid();
  try {
    const date::sys_info info =
        z.listed->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
    return std::make_pair(static_cast<int64_t>(info.offset.count()), info.abbrev);
  } catch (const std::exception&) {
    return invalid();
  }
}

}  // namespace virelantix::opawasm::builtins::impls::time::internal
