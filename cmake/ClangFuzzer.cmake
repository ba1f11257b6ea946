# The compiler of the libFuzzer targets (tests/fuzz). The rest of the tree may
# be built with another compiler, so the fuzzers are compiled apart with clang.
#   VIRELANTIX_CLANGXX               clang++, or NOTFOUND
#   VIRELANTIX_CLANG_FUZZER_WORKS    ON when that clang links a fuzzer with the
#                                    address and undefined-behaviour sanitizers
# clang without its sanitizer runtimes (Debian: libclang-rt-*-dev) cannot link
# one, so a tiny fuzzer is linked once per build folder to find out.
find_program(VIRELANTIX_CLANGXX NAMES clang++ clang++-14)
if(VIRELANTIX_CLANGXX AND NOT DEFINED CACHE{VIRELANTIX_CLANG_FUZZER_WORKS})
  set(_probe_dir ${CMAKE_BINARY_DIR}/fuzzer_probe)
  file(MAKE_DIRECTORY ${_probe_dir})
  file(WRITE ${_probe_dir}/probe.cc
       "#include <cstddef>\n#include <cstdint>\n"
       "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(
    COMMAND ${VIRELANTIX_CLANGXX} -fsanitize=fuzzer,address,undefined ${_probe_dir}/probe.cc
            -o ${_probe_dir}/probe
    RESULT_VARIABLE _probe_result OUTPUT_QUIET ERROR_QUIET)
  if(_probe_result EQUAL 0)
    set(VIRELANTIX_CLANG_FUZZER_WORKS ON CACHE INTERNAL "")
  else()
    set(VIRELANTIX_CLANG_FUZZER_WORKS OFF CACHE INTERNAL "")
  endif()
endif()
