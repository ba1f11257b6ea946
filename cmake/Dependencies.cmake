# System libraries (Debian packages installed by scripts/setup.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(RapidJSON REQUIRED)
find_package(tl-expected REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(CBOR REQUIRED IMPORTED_TARGET libcbor)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(date REQUIRED)

if(NOT TARGET rapidjson)
  add_library(rapidjson INTERFACE)
  target_include_directories(rapidjson INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
endif()

# The WebAssembly runtime's C API: a static library built with cargo into a
# per-machine cache outside the work tree (scripts/build-wasmtime.sh).
if(NOT VIRELANTIX_WASMTIME_DIR)
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-wasmtime.sh
    OUTPUT_VARIABLE _wasmtime_out
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ".*\n" "" _wasmtime_out "${_wasmtime_out}")
  set(VIRELANTIX_WASMTIME_DIR "${_wasmtime_out}" CACHE PATH "wasmtime C API install prefix")
endif()
add_library(wasmtime STATIC IMPORTED GLOBAL)
set_target_properties(wasmtime PROPERTIES
  IMPORTED_LOCATION "${VIRELANTIX_WASMTIME_DIR}/lib/libwasmtime.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VIRELANTIX_WASMTIME_DIR}/include"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;dl;m")

if(VIRELANTIX_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VIRELANTIX_BENCH)
  find_package(benchmark REQUIRED)
endif()
