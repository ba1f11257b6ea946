// libFuzzer target: the built-in functions called through the name table
// with hostile argument texts.
//
// Input layout: byte 0 picks the name (index into names(), modulo its size); the
// rest is split at NUL bytes into the argument texts, at most four (a fifth
// segment and beyond stay in the fourth). JSON text never holds a raw NUL, so
// the split loses nothing a policy could pass.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "opawasm/builtins/table.h"
#include "opawasm/builtins/traits.h"
#include "opawasm/context.h"

namespace builtins = virelantix::opawasm::builtins;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& names = builtins::names();
  const std::string_view name = names[data[0] % names.size()];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string_view> args;
  if (!rest.empty()) {
    while (args.size() < 3) {
      const size_t nul = rest.find('\0');
      if (nul == std::string_view::npos) break;
      args.push_back(rest.substr(0, nul));
      rest.remove_prefix(nul + 1);
    }
    args.push_back(rest);
  }

  auto builtin = builtins::resolve(name);
  if (!builtin) __builtin_trap();  // every listed name resolves
  virelantix::opawasm::DefaultContext ctx;
  auto result = builtins::run_to_end((*builtin)->call(ctx, args));
  if (!result) (void)result.error().message();
  return 0;
}
