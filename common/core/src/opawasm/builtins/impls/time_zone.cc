#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_set>

#include <date/tz.h>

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

// The POSIX TZ rule on the last line of a zone file, version 2 or later:
// "TZif" + version byte ... "\n" + rule + "\n" at the very end. The rule has
// no newline, so the last two newlines of the file enclose it.
std::optional<PosixTz> footer_rule(const std::string& name) {
  std::ifstream in(kTzDir + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(static_cast<size_t>(kMaxZoneFile), '\0');
  in.read(data.data(), kMaxZoneFile);
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n')
    return std::nullopt;
  const size_t open = data.rfind('\n', data.size() - 2);
  if (open == std::string::npos || data.size() - 2 - open > kMaxFooter) return std::nullopt;
  return parse_posix_tz(std::string_view(data).substr(open + 1, data.size() - 2 - open));
}

// What one zone needs for an offset: the library's table of listed
// transitions, and the file's rule for the instants after the last of them.
// The library repeats the last listed offset forever instead, which drops
// daylight time after the listing ends (2037 in the system's files).
struct Zone {
  const date::time_zone* listed = nullptr;
  int64_t rule_from = 0;  // first second that the rule governs
  std::optional<PosixTz> rule;
};

// Zones by name, filled on first use (names come only from the IANA list, so
// the map stays small). Null when the date library does not know the name.
const Zone* find_zone(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, Zone> zones;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = zones.find(name); it != zones.end()) return &it->second;
  Zone z;
  try {
    z.listed = date::locate_zone(name);
    const auto last = z.listed->get_info(date::sys_days{date::year{32000} / 1 / 1});
    z.rule_from = last.begin.time_since_epoch().count();
  } catch (const std::exception&) {
    // An index name that the installed files lack (e.g. "Factory").
    return nullptr;
  }
  z.rule = footer_rule(name);
  return &zones.emplace(name, std::move(z)).first->second;
}

}  // namespace

bool is_iana_zone_name(std::string_view name) {
  return iana_names().count(std::string(name)) != 0;
}

Result<int64_t> zone_offset(const std::string& name, int64_t unix_seconds) {
  auto invalid = [&] {
    return fail("Could not parse timezone: '" + name + "' is not a valid timezone");
  };
  // The name must be on the list before it is used for anything else.
  if (!is_iana_zone_name(name)) return invalid();
  const Zone* zone = find_zone(name);
  if (zone == nullptr) return invalid();
  const Zone& z = *zone;
  if (z.rule && unix_seconds >= z.rule_from) return z.rule->offset_at(unix_seconds);
  try {
    const date::sys_info info =
        z.listed->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
    return static_cast<int64_t>(info.offset.count());
  } catch (const std::exception&) {
    return invalid();
  }
}

}  // namespace virelantix::opawasm::builtins::impls::time::internal
