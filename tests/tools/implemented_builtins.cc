// Prints the name of every built-in function that the host implements, one
// per line in byte order: the names of the table (builtins::names()) less the
// ones the engine does not offer. scripts/build-policies.sh checks that the
// policy fixtures declare each printed name as a host import.
//
// The table does not mark the functions it does not offer; they are told apart
// by what they do: called with well-formed arguments, they fail with exactly
// "not implemented". So each name is called with every combination, up to
// four arguments, of a few plain values among which every parameter type of
// theirs finds one it reads (text, number, array, object; a JSON value reads
// any). An implemented function never answers "not implemented".

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/table.h"
#include "opawasm/context.h"

namespace {

using namespace virelantix::opawasm;

constexpr std::string_view kValues[] = {R"("")", "0", "[]", "{}"};
constexpr size_t kMaxArgs = 4;

// True when some call of `name` with `args` extended to `count` arguments
// fails with "not implemented".
bool answers_not_implemented(const builtins::Builtin<DefaultContext>& builtin,
                             std::vector<std::string_view>& args, size_t count) {
  if (args.size() == count) {
    DefaultContext ctx;
    auto result = builtins::run_to_end(builtin.call(ctx, builtins::Args(args)));
    return !result && result.error().chain() == std::vector<std::string>{"not implemented"};
  }
  for (std::string_view value : kValues) {
    args.push_back(value);
    bool stub = answers_not_implemented(builtin, args, count);
    args.pop_back();
    if (stub) return true;
  }
  return false;
}

}  // namespace

int main() {
  for (std::string_view name : builtins::names()) {
    auto builtin = builtins::resolve(name);
    if (!builtin) {
      std::fprintf(stderr, "implemented_builtins: %.*s does not resolve\n",
                   static_cast<int>(name.size()), name.data());
      return 1;
    }
    bool stub = false;
    std::vector<std::string_view> args;
    for (size_t count = 0; count <= kMaxArgs && !stub; ++count)
      stub = answers_not_implemented(**builtin, args, count);
    if (!stub) std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
  }
  return 0;
}
