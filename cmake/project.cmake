# Project-wide compiler settings and small helpers shared by every folder.

set(ORV_WARNINGS -Wall -Wextra)

# mold links the large test programs several times faster than the default
# linker; scripts/setup.sh installs it, and a machine without it links with
# the default one.
find_program(ORV_MOLD mold)
if(ORV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Boost.Asio detects clang's coroutine support only through libc++'s
# experimental header; with libstdc++ clang has the standard <coroutine>,
# which Asio then uses (the stand-in firmware's server is written with it).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
endif()

if(ORV_SANITIZE)
  # Line tables are enough for sanitizer reports and keep the build a few
  # gigabytes smaller than full debug information.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
  # The sanitized programs are test builds only. Linked as position-dependent
  # executables they need no run-time relocation of their millions of
  # sanitizer metadata pointers, so each of the thousands of test processes
  # and the node programs they start begin in about half the time. Release
  # builds stay position independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

if(ORV_TSAN)
  if(ORV_SANITIZE)
    message(FATAL_ERROR "ORV_TSAN and ORV_SANITIZE cannot be combined")
  endif()
  # Boost.Asio's fenced blocks call atomic_thread_fence, which GCC's
  # ThreadSanitizer does not model; GCC warns about every use (-Wtsan) and
  # -Werror would stop the build on a header we do not own.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan -g1)
  add_link_options(-fsanitize=thread)
endif()

if(ORV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORV_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  if(ORV_SANITIZE)
    # One tree for the tests and the fuzz targets: every file is compiled
    # once, sanitized and with the fuzzer's coverage counters, and only the
    # fuzz targets link libFuzzer's driver.
    add_compile_options(-fsanitize=fuzzer-no-link)
  else()
    # -O1 with line tables: the usual fuzzing build, cheaper to compile than
    # the optimised build with full debug information.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -O1 -gline-tables-only)
  endif()
endif()

# Each library and test program compiles its sources as a few combined
# units, so the headers and templates they share are compiled once per unit
# instead of once per file. Source files therefore keep their file-local names
# distinct within a target.
option(ORV_UNITY "Compile each target's sources as combined units" ON)

# orv_library(NAME SOURCES...): one library target per folder.
function(orv_library name)
  add_library(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${ORV_UNITY})
  target_compile_options(${name} PRIVATE ${ORV_WARNINGS} -Werror)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# GCC 12 with optimisation warns falsely inside libstdc++ on the tests'
# string concatenations (-Wrestrict) and optional values
# (-Wmaybe-uninitialized); without these a Release build of the tests stops.
# Debug builds, the ones the test command makes, keep both as errors.
set(ORV_TEST_WARNINGS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(ORV_TEST_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()

# The most test files compiled as one unit.
set(ORV_TEST_BATCH 8 CACHE STRING "Most test files in one combined unit")

# orv_test(NAME SOURCES... [TIMEOUT seconds] LIBS libs...): a GoogleTest executable
# registered with CTest.
function(orv_test name)
  if(NOT ORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  # The tests of a subsystem share one program, so its files compile in as
  # few combined units as ORV_TEST_BATCH allows, split into units of nearly
  # equal size (17 files with a batch of 8: 6, 6 and 5, not 8, 8 and 1).
  list(LENGTH T_UNPARSED_ARGUMENTS files)
  math(EXPR units "(${files} + ${ORV_TEST_BATCH} - 1) / ${ORV_TEST_BATCH}")
  math(EXPR batch "(${files} + ${units} - 1) / ${units}")
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${ORV_UNITY} UNITY_BUILD_BATCH_SIZE ${batch})
  target_compile_options(${name} PRIVATE ${ORV_WARNINGS} ${ORV_TEST_WARNINGS} -Werror)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE ORV_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  # The kill loops run several times slower under the thread sanitizer. A
  # test binary whose kill loop is long by design names its own limit.
  # Such a test is also started first, so on few cores it runs beside the
  # short ones instead of alone at the end.
  set(timeout 600)
  set(cost 0)
  if(T_TIMEOUT)
    set(timeout ${T_TIMEOUT})
    set(cost ${T_TIMEOUT})
  endif()
  if(ORV_TSAN)
    math(EXPR timeout "${timeout} * 3")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout} COST ${cost})
endfunction()
