// libFuzzer target: the built-in functions called through the name table
// with hostile argument texts.
//
// Input layout: the built-in's name, a NUL byte, then the argument texts
// separated by NUL bytes, at most four (a fifth segment and beyond stay in
// the fourth); nothing after the name's NUL means no argument. JSON text
// never holds a raw NUL, so the split loses nothing a policy could pass. The
// name is spelled out rather than numbered so that the seeds keep their
// meaning as the table grows; a name outside the table must fail cleanly.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "opawasm/builtins/table.h"
#include "opawasm/builtins/traits.h"
#include "opawasm/context.h"

namespace builtins = virelantix::opawasm::builtins;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const size_t end_of_name = rest.find('\0');
  if (end_of_name == std::string_view::npos) return 0;
  const std::string_view name = rest.substr(0, end_of_name);
  rest.remove_prefix(end_of_name + 1);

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
  if (!builtin) return 0;
  virelantix::opawasm::DefaultContext ctx;
  auto result = builtins::run_to_end((*builtin)->call(ctx, args));
  if (!result) (void)result.error().message();
  return 0;
}
