# Test and benchmark code builds its texts as "literal" + std::string and
# assigns one-character literals; GCC 12's libstdc++ (std::string's
# _M_replace, inlined at -O2 and above) draws a bogus -Wrestrict from both:
# GCC bugs 105651 and 105329. Only these targets, and only on GCC 12, leave
# that warning out; the engine's own code keeps it.
function(virelantix_quiet_bogus_restrict target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# virelantix_test(NAME name SOURCES a_test.cc ... LIBS target ...)
# One GoogleTest executable, registered with ctest case by case.
function(virelantix_test)
  if(NOT VIRELANTIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  virelantix_quiet_bogus_restrict(${T_NAME})
  target_compile_definitions(${T_NAME} PRIVATE
    VIRELANTIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VIRELANTIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# virelantix_bench(NAME name SOURCES ... LIBS ...)
function(virelantix_bench)
  if(NOT VIRELANTIX_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  virelantix_quiet_bogus_restrict(${B_NAME})
endfunction()
