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
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_package(date REQUIRED)

if(NOT TARGET rapidjson)
  add_library(rapidjson INTERFACE)
  target_include_directories(rapidjson INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
endif()

# The WebAssembly runtime's C API: a static library built with cargo into a
# per-machine cache outside the work tree (scripts/build-wasmtime.sh), whose
# folder is keyed by the wrapper crate's sources. The script is asked on every
# configure (it returns at once when its folder is complete), and a change of
# the crate reconfigures, so a build folder never links a stale runtime. A
# prefix given as VIRELANTIX_WASMTIME_PREFIX is used as it is. (Older build
# folders cached the script's answer as VIRELANTIX_WASMTIME_DIR; it is
# dropped so that they ask again.)
unset(VIRELANTIX_WASMTIME_DIR CACHE)
set(VIRELANTIX_WASMTIME_PREFIX "" CACHE PATH "wasmtime C API install prefix (empty: built and cached by scripts/build-wasmtime.sh)")
if(VIRELANTIX_WASMTIME_PREFIX)
  set(_wasmtime_dir "${VIRELANTIX_WASMTIME_PREFIX}")
else()
  file(GLOB_RECURSE _wasmtime_crate_files CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/wasmtime-capi/*.toml
    ${PROJECT_SOURCE_DIR}/cmake/wasmtime-capi/*.lock
    ${PROJECT_SOURCE_DIR}/cmake/wasmtime-capi/*.rs)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_wasmtime_crate_files})
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/build-wasmtime.sh
    OUTPUT_VARIABLE _wasmtime_out
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ".*\n" "" _wasmtime_dir "${_wasmtime_out}")
endif()
add_library(wasmtime STATIC IMPORTED GLOBAL)
set_target_properties(wasmtime PROPERTIES
  IMPORTED_LOCATION "${_wasmtime_dir}/lib/libwasmtime.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_wasmtime_dir}/include"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;dl;m")

if(VIRELANTIX_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VIRELANTIX_BENCH)
  find_package(benchmark REQUIRED)
endif()
