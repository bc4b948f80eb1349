# zel_package(NAME <target> [DEPS <targets and libraries>...] [TEST_DEPS ...])
#
# One folder is one package: every .cpp in it that is not a test or a
# benchmark goes into the library <target>; every *_test.cpp goes into the
# GoogleTest executable <target>_test, registered with CTest; every
# *_benchmark.cpp into the Google Benchmark executable <target>_benchmark.
# A folder whose sources are all headers becomes an INTERFACE library.
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
include(GoogleTest)

function(zel_package)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_benchmark\\.cpp$")
      list(APPEND bench_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      # fuzz targets are built by zel_fuzzer()
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(${ARG_NAME} STATIC ${lib_sources})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()

  if(test_sources)
    add_executable(${ARG_NAME}_test ${test_sources})
    target_link_libraries(${ARG_NAME}_test PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} zel_test_main GTest::gtest GTest::gmock)
    set_target_properties(${ARG_NAME}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # The package's source folder, for test data beside the sources (__FILE__
    # is relative when the compiler cache rewrites paths).
    target_compile_definitions(${ARG_NAME}_test PRIVATE ZEL_PACKAGE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    gtest_discover_tests(${ARG_NAME}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "ZEL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()

  if(bench_sources AND ZEL_BENCHMARKS AND benchmark_FOUND)
    add_executable(${ARG_NAME}_benchmark ${bench_sources})
    target_link_libraries(${ARG_NAME}_benchmark PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} benchmark::benchmark_main)
    set_target_properties(${ARG_NAME}_benchmark PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
    target_compile_definitions(${ARG_NAME}_benchmark PRIVATE ZEL_PACKAGE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()

# zel_fuzzer(NAME <target> SOURCE <file> [DICT <file>] [SECONDS <n>] DEPS ...)
#
# A libFuzzer target (a *_fuzz.cpp defining LLVMFuzzerTestOneInput). It needs
# clang, so it is built only in a tree configured for fuzzing:
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DZEL_FUZZ=ON \
#       -DZEL_SANITIZE=address,undefined -DZEL_BENCHMARKS=OFF
# (`ninja -C build/fuzz zel_fuzzers`, `ctest --test-dir build/fuzz -L fuzz`)
# and registered with CTest as a run of SECONDS (default 60) from an empty
# corpus; a crash or a sanitizer report fails the test.
option(ZEL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(ZEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(zel_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;SOURCE;DICT;SECONDS" "DEPS" ${ARGN})
  if(NOT ZEL_FUZZ)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 60)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCE})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz/${ARG_NAME}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(options -max_total_time=${ARG_SECONDS} -print_final_stats=1)
  if(ARG_DICT)
    list(APPEND options -dict=${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DICT})
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} ${options} ${corpus})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS fuzz TIMEOUT ${ARG_SECONDS}0)
  # `ninja zel_fuzzers` builds every fuzz target and only what they need.
  if(NOT TARGET zel_fuzzers)
    add_custom_target(zel_fuzzers)
  endif()
  add_dependencies(zel_fuzzers ${ARG_NAME})
endfunction()
