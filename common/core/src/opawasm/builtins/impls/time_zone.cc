#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>

#include <date/tz.h>

#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time::internal {
namespace {

// The compiled database's own index of names: one line per zone
// ("Z <name> ...") and per link ("L <target> <name>"), as the tz project
// publishes it. The path is fixed; nothing from a policy reaches it.
constexpr const char* kTzdataIndex = "/usr/share/zoneinfo/tzdata.zi";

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
    std::ifstream in(kTzdataIndex);
    if (in) {
      auto from_index = names_from_index(in);
      if (!from_index.empty()) return from_index;
    }
    return names_from_library();
  }();
  return names;
}

}  // namespace

bool is_iana_zone_name(std::string_view name) {
  return iana_names().count(std::string(name)) != 0;
}

Result<int64_t> zone_offset(const std::string& name, int64_t unix_seconds) {
  auto invalid = [&] {
    return fail("Could not parse timezone: '" + name + "' is not a valid timezone");
  };
  if (!is_iana_zone_name(name)) return invalid();
  try {
    const date::time_zone* zone = date::locate_zone(name);
    const date::sys_info info =
        zone->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
    return static_cast<int64_t>(info.offset.count());
  } catch (const std::exception&) {
    // An index name that the installed files lack (e.g. "Factory").
    return invalid();
  }
}

}  // namespace virelantix::opawasm::builtins::impls::time::internal
