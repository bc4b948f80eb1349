# zel_package(NAME <target> [DEPS <targets and libraries>...] [TEST_DEPS ...])
#
# One folder is one package: every .cpp in it that is not a test or a
# benchmark goes into the library <target>; every *_test.cpp goes into the
# GoogleTest executable <target>_test, registered with CTest; every
# *_benchmark.cpp into the Google Benchmark executable <target>_benchmark.
# A folder whose sources are all headers becomes an INTERFACE library.
#
# Which tests a tree builds (ZEL_TESTS):
#   all  every test (the default; the sanitizer trees of scripts/test)
#   e2e  only the end-to-end tests: the *_e2e_test.cpp files of a package and
#        the test executables made outside zel_package() (main/,
#        frontend/end_to_end/), which drive the real executables; and every
#        benchmark runs once as a smoke test (label "benchmark"). This is the
#        release tree of scripts/test: its unit tests already run, compiled
#        the same way, under the sanitizers.
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
include(GoogleTest)

set(ZEL_TESTS "all" CACHE STRING "Which tests to build: all, or e2e (end-to-end tests and benchmark smoke runs)")
set_property(CACHE ZEL_TESTS PROPERTY STRINGS all e2e)
if(NOT ZEL_TESTS MATCHES "^(all|e2e)$")
  message(FATAL_ERROR "ZEL_TESTS must be all or e2e, not '${ZEL_TESTS}'")
endif()

# Debug information: line tables and function names by default (stack
# traces, sanitizer reports and profiles have file, line and function), which
# halves the compile time of template-heavy files; "full" adds the variables
# and types a debugger shows.
set(ZEL_DEBUG_INFO "lines" CACHE STRING "Debug information of RelWithDebInfo builds: lines or full")
set_property(CACHE ZEL_DEBUG_INFO PROPERTY STRINGS lines full)
if(ZEL_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
elseif(NOT ZEL_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "ZEL_DEBUG_INFO must be lines or full, not '${ZEL_DEBUG_INFO}'")
endif()

# The sanitizer trees optimise with -O1, as the sanitizers' own manuals
# advise: their instrumentation makes -O2 cost twice the compile time of -O1
# for the same checks.
if(ZEL_SANITIZE)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-O2( |$)" "\\1-O1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()

# The executables of a sanitizer tree are linked without PIE: none of them
# ships, and a PIE test executable under AddressSanitizer spends a third of
# its start-up applying some 600,000 relative relocations, once per test
# process (over a thousand per run).
if(ZEL_SANITIZE)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# The tests' own sources compile without optimisation (ZEL_OPTIMIZE_TESTS
# off): GoogleTest's and GoogleMock's macros expand to much code that the
# optimiser, and under the sanitizers the instrumentation after it, work
# through for nothing, while the libraries under test keep the tree's flags,
# so the code that ships is the code tested. The tests' precompiled headers
# are compiled the same way (GCC refuses one made under another -O level).
option(ZEL_OPTIMIZE_TESTS "Compile the tests' own sources with the tree's optimisation" OFF)

# zel_test_code(<target>): <target> is test code (zel_use_pch(... TEST) calls
# it; a library of test helpers that uses no precompiled header calls it
# itself).
function(zel_test_code target)
  if(NOT ZEL_OPTIMIZE_TESTS)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# lld links the large test executables in half the time of the default
# linker; without it the default links.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ZEL_HAVE_LLD)
option(ZEL_LLD "Link with lld when it is installed" ON)
if(ZEL_LLD AND ZEL_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# GCC's -Wmaybe-uninitialized is unreliable under the sanitizers (its manual
# says so): their instrumentation makes it fire inside library headers (JSON,
# fmt, the standard library). The release tree compiles the same code with it
# on, so a warning of ours still shows there.
if(ZEL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
# Asio's executor brackets inline calls with atomic_thread_fence, which
# ThreadSanitizer does not model; GCC warns at every such call site in the
# library's headers. Our own code uses no fences.
if(ZEL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-tsan)
endif()

# Boost.Asio and Boost.Beast in separate compilation: their non-template
# code is compiled once, in cmake/boost_net.cpp, instead of in every file that
# includes them. The macros must be the same in every translation unit, so
# they are set for the whole build, and every target that uses the Boost
# headers links the compiled part. Boost::headers is made here, at the top,
# so that the find_package(Boost) of every folder finds this one target.
find_package(Boost 1.74 REQUIRED)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
# Every file compiled as threaded code: some libraries' flags bring -pthread
# (and _REENTRANT, which Boost's configuration tests), and a precompiled
# header is only reused under the same macros.
add_compile_options(-pthread)
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(zel_boost_net STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_net.cpp)
target_include_directories(zel_boost_net SYSTEM PRIVATE ${Boost_INCLUDE_DIRS})
target_link_libraries(zel_boost_net PUBLIC Threads::Threads)
target_link_libraries(Boost::headers INTERFACE zel_boost_net)
# The fuzz tree needs the compiled part only to link the web framework; no
# fuzz target runs the network code, so there it is compiled unoptimised,
# in 40% of the time.
if(ZEL_FUZZ)
  target_compile_options(zel_boost_net PRIVATE -O0)
endif()

# Precompiled headers. Parsing GoogleTest, nlohmann/json and Boost.Beast
# costs seconds per file; each set below is compiled once per tree and
# reused by every target whose sources use it. Only library headers go in
# (never ours), so the compiler cache still matches across clones. A target
# reuses a set compiled with the same flags and macros: libraries are -fPIC,
# executables -fPIE, tests define GoogleTest's macros, hence one host target
# per kind of user.
# GCC only: clang refuses a precompiled header compiled under other -D
# macros, and its one tree here (the fuzz targets) is small.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  option(ZEL_PCH "Use precompiled headers" ON)
else()
  option(ZEL_PCH "Use precompiled headers" OFF)
endif()
find_package(fmt REQUIRED)
set(zel_pch_std
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector> <fmt/format.h>)
set(zel_pch_json <nlohmann/json.hpp>)
set(zel_pch_web
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/post.hpp> <boost/asio/connect.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
  <boost/beast/websocket.hpp>)
set(zel_pch_test <gtest/gtest.h> <gmock/gmock.h>)

set(zel_pch_dir ${CMAKE_BINARY_DIR}/pch)
file(WRITE ${zel_pch_dir}/empty.cpp.in "// A host for precompiled headers.\n")
configure_file(${zel_pch_dir}/empty.cpp.in ${zel_pch_dir}/empty.cpp COPYONLY)
file(WRITE ${zel_pch_dir}/main.cpp.in "// A host for precompiled headers.\nint main() { return 0; }\n")
configure_file(${zel_pch_dir}/main.cpp.in ${zel_pch_dir}/main.cpp COPYONLY)

# _zel_pch_host(<kind> <LIB|TEST>): the target that compiles set <kind> for
# libraries (and benchmarks) or test executables. It links what its users
# link that defines macros the headers test (a set compiled under other
# macros is refused, with a -Winvalid-pch warning).
function(_zel_pch_host kind type out)
  set(host zel_pch_${kind}_${type})
  if(NOT TARGET ${host})
    set(headers ${zel_pch_std})
    if(kind MATCHES "json|web")
      list(APPEND headers ${zel_pch_json})
    endif()
    if(type STREQUAL "LIB")
      add_library(${host} OBJECT EXCLUDE_FROM_ALL ${zel_pch_dir}/empty.cpp)
    else()
      add_executable(${host} EXCLUDE_FROM_ALL ${zel_pch_dir}/main.cpp)
    endif()
    if(type STREQUAL "TEST")
      list(APPEND headers ${zel_pch_test})
      target_link_libraries(${host} PRIVATE GTest::gtest GTest::gmock)
      zel_test_code(${host})
    endif()
    if(kind MATCHES "web")
      list(APPEND headers ${zel_pch_web})
      target_link_libraries(${host} PRIVATE Boost::headers)
    endif()
    target_link_libraries(${host} PRIVATE fmt::fmt Threads::Threads)
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  set(${out} ${host} PARENT_SCOPE)
endfunction()

# _zel_pch_kind(<out> <files>...): "web" when the files use Asio or Beast,
# "json" when they use nlohmann/json, else "std".
function(_zel_pch_kind out)
  set(kind std)
  foreach(f IN LISTS ARGN)
    file(STRINGS ${f} hits REGEX "#include <(boost/(asio|beast)|nlohmann/json\\.hpp)")
    if(hits MATCHES "boost/(asio|beast)")
      set(kind web)
      break()
    elseif(hits)
      set(kind json)
    endif()
  endforeach()
  set(${out} ${kind} PARENT_SCOPE)
endfunction()

# zel_use_pch(<target> <LIB|TEST|BENCH> <files>...): <target> reuses the set its
# files (and the headers of its folder) need; a TEST target is test code.
function(zel_use_pch target type)
  if(NOT type MATCHES "^(LIB|TEST|BENCH)$")
    message(FATAL_ERROR "zel_use_pch: ${type} is not LIB, TEST or BENCH")
  endif()
  if(type STREQUAL "TEST")
    zel_test_code(${target})
  endif()
  if(NOT ZEL_PCH)
    return()
  endif()
  # A benchmark is compiled like the libraries it measures (position-
  # independent, not -fPIE, which a set must match) and reuses their sets: a
  # set of its own cost more than the few benchmark files it would serve.
  if(type STREQUAL "BENCH")
    target_compile_options(${target} PRIVATE -fPIC)
    set(type LIB)
  endif()
  file(GLOB headers ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  _zel_pch_kind(kind ${ARGN} ${headers})
  _zel_pch_host(${kind} ${type} host)
  set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${host})
  # Every set holds fmt, compiled with fmt's macros: a target that does not
  # link fmt itself would have the set refused and compile without it.
  target_link_libraries(${target} PRIVATE fmt::fmt)
endfunction()

# Unity (jumbo) builds: the sources of a target are compiled in batches, one
# translation unit per batch, so the precompiled headers and the templates
# every file instantiates (JSON, fmt, GoogleTest) are loaded and compiled
# once per batch instead of once per file. The batch files are written here
# rather than by CMake's UNITY_BUILD, whose batches include every source by
# its absolute path: the compiler cache hashes a batch's text, and a clone in
# another folder would never hit it. These include each source by its path
# from the repository root (an include directory), the same in every clone.
# A source with its own compile options or definitions, or with the property
# SKIP_UNITY_BUILD_INCLUSION, is compiled alone.
option(ZEL_UNITY "Compile the sources of each target in batches" ON)
set(ZEL_UNITY_BATCH_SIZE 8 CACHE STRING "Most sources in one batch of a unity build")

# zel_unity(<target>): <target>'s sources compile in batches. Runs at the end
# of the calling folder's CMakeLists.txt, so per-file properties set after the
# target was made are seen.
function(zel_unity target)
  if(ZEL_UNITY)
    # A deferred call expands its arguments when it runs: pass the name as text.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_CURRENT_SOURCE_DIR}]] CALL _zel_unity_batches [[${target}]])")
  endif()
endfunction()

function(_zel_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(members "")
  set(rest "")
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${source_dir})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    set(alone OFF)
    foreach(prop SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${abs} ${prop})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(NOT alone AND src MATCHES "\\.cpp$" AND NOT rel MATCHES "^\\.\\.")
      list(APPEND members ${rel})
    else()
      list(APPEND rest ${src})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  # As many batches as the size allows, filled evenly.
  math(EXPR batches "(${count} + ${ZEL_UNITY_BATCH_SIZE} - 1) / ${ZEL_UNITY_BATCH_SIZE}")
  set(index 0)
  set(batch_files "")
  math(EXPR last "${batches} - 1")
  foreach(b RANGE ${last})
    math(EXPR end "(${count} * (${b} + 1)) / ${batches}")
    set(text "// Generated by zel_unity(): these sources compile as one unit.\n")
    while(index LESS end)
      list(GET members ${index} rel)
      string(APPEND text "#include \"${rel}\"\n")
      math(EXPR index "${index} + 1")
    endwhile()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${b}.cpp)
    # Rewritten only when it changes, so a reconfigure recompiles nothing.
    set(old "")
    if(EXISTS ${file})
      file(READ ${file} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${file} "${text}")
    endif()
    list(APPEND batch_files ${file})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${rest} ${batch_files})
endfunction()

# _zel_package_dir(<files>...): the files that use ZEL_PACKAGE_DIR, the
# package's source folder (for test data beside the sources; __FILE__ is
# relative when the compiler cache rewrites paths), get it. Only they do: an
# absolute path among the compiler's options is part of the cache key, and a
# clone in another folder would miss every file that had it.
function(_zel_package_dir)
  foreach(f IN LISTS ARGN)
    file(STRINGS ${f} uses REGEX "ZEL_PACKAGE_DIR" LIMIT_COUNT 1)
    if(uses)
      set_property(SOURCE ${f} APPEND PROPERTY COMPILE_DEFINITIONS ZEL_PACKAGE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
endfunction()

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

  # Every package may use Asio or Beast without naming Boost in its DEPS;
  # only what it uses of the compiled part is linked.
  if(lib_sources)
    add_library(${ARG_NAME} STATIC ${lib_sources})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} zel_boost_net)
    zel_use_pch(${ARG_NAME} LIB ${lib_sources})
    zel_unity(${ARG_NAME})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS} zel_boost_net)
  endif()

  if(ZEL_TESTS STREQUAL "e2e")
    list(FILTER test_sources INCLUDE REGEX "_e2e_test\\.cpp$")
  endif()
  if(test_sources)
    add_executable(${ARG_NAME}_test ${test_sources})
    zel_use_pch(${ARG_NAME}_test TEST ${test_sources})
    zel_unity(${ARG_NAME}_test)
    target_link_libraries(${ARG_NAME}_test PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} zel_test_main GTest::gtest GTest::gmock)
    set_target_properties(${ARG_NAME}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    _zel_package_dir(${test_sources})
    gtest_discover_tests(${ARG_NAME}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "ZEL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()

  if(bench_sources AND ZEL_BENCHMARKS AND benchmark_FOUND)
    add_executable(${ARG_NAME}_benchmark ${bench_sources})
    target_link_libraries(${ARG_NAME}_benchmark PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} benchmark::benchmark_main)
    set_target_properties(${ARG_NAME}_benchmark PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
    _zel_package_dir(${bench_sources})
    zel_use_pch(${ARG_NAME}_benchmark BENCH ${bench_sources})
    zel_unity(${ARG_NAME}_benchmark)
    # One pass over every benchmark, so a benchmark that no longer runs is
    # noticed; the figures come from running the executable by hand.
    add_test(NAME ${ARG_NAME}_benchmark_smoke COMMAND ${ARG_NAME}_benchmark --benchmark_min_time=0
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${ARG_NAME}_benchmark_smoke PROPERTIES LABELS benchmark
      ENVIRONMENT "ZEL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# zel_fuzzer(NAME <target> SOURCE <file> [DICT <file>] [SECONDS <n>]
#            [SOURCES <files>...] DEPS ...)
#
# A libFuzzer target (a *_fuzz.cpp defining LLVMFuzzerTestOneInput). It needs
# clang, so it is built only in a tree configured for fuzzing:
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DZEL_FUZZ=ON \
#       -DZEL_SANITIZE=address,undefined -DZEL_BENCHMARKS=OFF
# (`ninja -C build/fuzz zel_fuzzers`, `ctest --test-dir build/fuzz -L fuzz`)
# and registered with CTest as a run of SECONDS (default ZEL_FUZZ_SECONDS, 5)
# from an empty corpus; a crash or a sanitizer report fails the test. A
# longer search: -DZEL_FUZZ_SECONDS=600, or the executable in build/fuzz/fuzz
# run by hand.
# SOURCES: files of the package compiled into the target itself, when it
# needs only a few of them and the package's library would bring in far more
# than the fuzzed code uses (its whole chain of dependencies is compiled for
# the fuzz tree); DEPS then names what those files need.
option(ZEL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(ZEL_FUZZ_SECONDS 5 CACHE STRING "How long CTest runs each fuzz target")
if(ZEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(zel_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;SOURCE;DICT;SECONDS" "DEPS;SOURCES" ${ARGN})
  if(NOT ZEL_FUZZ)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS ${ZEL_FUZZ_SECONDS})
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCE} ${ARG_SOURCES})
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
