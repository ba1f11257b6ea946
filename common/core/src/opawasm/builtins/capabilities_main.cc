// Writes the engine's capabilities file (builtins/capabilities.h):
//   capabilities_json <compiler capabilities.json> <compiled-in.txt> <output>
// The output is written to a temporary name beside it and renamed into place.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "opawasm/builtins/capabilities.h"

namespace {

// Reads the whole file in binary, so its line endings reach read_name_list unchanged.
bool read(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace builtins = virelantix::opawasm::builtins;
  // A wrong argument count exits with 2; every other failure exits with 1.
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <compiler capabilities.json> <compiled-in.txt> <output>\n",
                 argv[0]);
    return 2;
  }
  std::string compiler_text, list_text;
  if (!read(argv[1], compiler_text) || !read(argv[2], list_text)) {
    std::fprintf(stderr, "capabilities_json: cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  // Parsing without exceptions turns malformed input into a discarded value, checked below,
  // instead of throwing out of main.
  const auto compiler = nlohmann::ordered_json::parse(compiler_text, nullptr, false);
  if (compiler.is_discarded()) {
    std::fprintf(stderr, "capabilities_json: %s is not JSON\n", argv[1]);
    return 1;
  }
  auto out = builtins::capabilities(compiler, builtins::read_name_list(list_text));
  if (!out) {
    std::fprintf(stderr, "capabilities_json: %s\n", out.error().message().c_str());
    return 1;
  }
  const std::filesystem::path target(argv[3]);
  // The target is replaced only after the whole document has been written beside it, so a failed
  // write leaves any earlier output in place.
  const std::filesystem::path temporary = target.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    // The output is indented by two spaces and ends with a newline.
    file << out->dump(2) << '\n';
    // A stream that failed to open stays failed, so this check also catches an unopenable
    // temporary path.
    if (!file.flush()) {
      std::fprintf(stderr, "capabilities_json: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, target, ec);
  // On a rename failure the temporary file is left behind.
  if (ec) {
    std::fprintf(stderr, "capabilities_json: cannot write %s: %s\n", argv[3], ec.message().c_str());
    return 1;
  }
  return 0;
}
