# virelantix_test(NAME name SOURCES a_test.cc ... LIBS target ...)
# One GoogleTest executable, registered with ctest case by case.
function(virelantix_test)
  if(NOT VIRELANTIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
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
endfunction()
