// Prints the name of every built-in function that the host implements, one
// per line in byte order: the names of the table that it marks as offered.
// scripts/build-policies.sh checks that the policy fixtures declare each
// printed name as a host import.

#include <cstdio>
#include <string_view>

#include "opawasm/builtins/table.h"

int main() {
  using namespace virelantix::opawasm;
  for (std::string_view name : builtins::names()) {
    if (builtins::offered(name)) std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
  }
  return 0;
}
