#include "opawasm/builtins/impls/glob.h"

#include <string_view>

namespace virelantix::opawasm::builtins::impls::glob {

std::string quote_meta(std::string pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (char c : pattern) {
    if (std::string_view("*?\\[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace virelantix::opawasm::builtins::impls::glob
