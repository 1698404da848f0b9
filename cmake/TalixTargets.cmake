# Shared compile settings and helpers for the project's own targets.
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()
# Small debug info keeps links fast; full info is one flag away.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")

# lld links the test programs several times faster than GNU ld. Their debug
# sections are compressed as they are written: it halves every program on
# disk (a build tree holds some 150 of them) for no measurable link time.
find_program(TALIX_LLD ld.lld)
if(TALIX_LLD)
  add_link_options(-fuse-ld=lld -Wl,--compress-debug-sections=zlib)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

if(TALIX_SANITIZE STREQUAL "thread")
  if(TALIX_BUILD_FUZZ)
    message(FATAL_ERROR "the fuzz build brings its own sanitizers; leave TALIX_SANITIZE off there")
  endif()
  # Every project library and the SQLite amalgamation are instrumented;
  # the system libraries are not (scripts/tsan-suppressions.txt names the
  # ones whose internals it ignores).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(TALIX_SANITIZE OR TALIX_BUILD_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Library code is position-independent: the test programs and fuzz targets
# link shared units made of the static libraries' objects
# (cmake/TalixLinkUnits.cmake).
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(TalixLinkUnits)

# The fuzz build: libFuzzer's coverage feedback in the project's own code only
# (third-party code such as SQLite is sanitized but not steered through).
set(TALIX_FUZZ_COVERAGE "")
if(TALIX_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALIX_BUILD_FUZZ needs clang (libFuzzer); run `make fuzz`")
  endif()
  set(TALIX_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
  # Clang stamps a precompiled header with its build time, which would make
  # every compile that uses it a ccache miss.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  # Assertions stay on in C++: a broken invariant of a library (nlohmann's
  # among them) is a finding too. SQLite, the one C source, keeps NDEBUG.
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1")
  # libstdc++ 12 offers <expected> only when __cpp_concepts says C++20
  # concepts are complete. Clang 16 implements what it needs (conditionally
  # trivial special members) but still reports 201907; say 202002 for it.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L;-Wno-macro-redefined>")
  endif()
endif()

set(TALIX_WARNINGS -Wall -Wextra -Winvalid-pch)
# Test code (the test programs, their fixtures and helper programs under
# tests/, tests/CMakeLists.txt) compiles at -O0: a test program of 19 files
# takes about 40% less compile time than at -O1 (and -O1 saved 40% against
# -O2), and no test depends on what the optimiser does. The libraries the
# tests run keep the build's level, as does the fuzz build; their failpoint
# variants compile as test code (talix_failpoint_library).
# Nor does it carry debug information: a failed expectation names its file
# and line without it, and a crash's frames in the libraries keep theirs
# (about 15% less compile time again).
set(TALIX_TEST_CODE_OPTIONS -O0 -g0)
# gcc collects its garbage whenever its heap has grown past a size it picks
# from the machine's memory (at most 128 MB), and collects again and again in
# a large unit: a batch of files at -O2 spent about 6% of its time there.
# Collecting from 512 MB on cuts a compile's time by 5-15% for about a fifth
# more memory at its peak (a typical batch 590 to 720 MB). The code made is
# the same.
add_compile_options("$<$<COMPILE_LANG_AND_ID:C,GNU>:--param=ggc-min-heapsize=524288>"
                    "$<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=524288>")
# GLib and GTK compile with -pthread; every target does, so one precompiled
# header (built with the same flag) fits all of them.
add_compile_options(-pthread)
add_link_options(-pthread)

# One precompiled header target whose PCH every project library and test reuses.
add_library(talix_pch STATIC "${CMAKE_SOURCE_DIR}/cmake/pch.cpp")
target_compile_options(talix_pch PRIVATE ${TALIX_WARNINGS} ${TALIX_FUZZ_COVERAGE})
target_link_libraries(talix_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
set(TALIX_PCH_HEADERS
  nlohmann/json.hpp fmt/format.h
  algorithm chrono cstdint expected filesystem functional map
  memory mutex optional string string_view utility vector)
set(_talix_pch_list "")
set(_talix_prelude "// Written by the build: the precompiled header's list, included first.\n")
foreach(_header IN LISTS TALIX_PCH_HEADERS)
  list(APPEND _talix_pch_list "<${_header}>")
  string(APPEND _talix_prelude "#include <${_header}>\n")
endforeach()
target_precompile_headers(talix_pch PRIVATE ${_talix_pch_list})
# A precompiled header fits only code compiled like it: libraries are
# position-independent code at the build's level, programs position-
# independent executables, and test code is not optimised. Each kind reuses
# one of its own. Test programs' one also holds GoogleTest's headers (about
# 2 s of every test program's compile otherwise), so every test-code program
# compiles with GoogleTest's definition whether it links GoogleTest or not.
set(TALIX_TEST_PCH_DEFINITIONS GTEST_HAS_PTHREAD=1)
foreach(_kind program test test_library)
  add_library(talix_pch_${_kind} STATIC "${CMAKE_SOURCE_DIR}/cmake/pch.cpp")
  target_compile_options(talix_pch_${_kind} PRIVATE ${TALIX_WARNINGS} ${TALIX_FUZZ_COVERAGE})
  target_link_libraries(talix_pch_${_kind} PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
endforeach()
set_target_properties(talix_pch_program talix_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_precompile_headers(talix_pch_program PRIVATE ${_talix_pch_list})
target_precompile_headers(talix_pch_test_library PRIVATE ${_talix_pch_list})
target_precompile_headers(talix_pch_test PRIVATE ${_talix_pch_list} <gtest/gtest.h> <gmock/gmock.h>)
target_compile_definitions(talix_pch_test PRIVATE ${TALIX_TEST_PCH_DEFINITIONS})
target_compile_options(talix_pch_test PRIVATE ${TALIX_TEST_CODE_OPTIONS})
target_compile_options(talix_pch_test_library PRIVATE ${TALIX_TEST_CODE_OPTIONS})
# The fuzz build includes the same headers first, uncompiled (see below).
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/talix_prelude.h" CONTENT "${_talix_prelude}")

function(_talix_common target)
  target_compile_options(${target} PRIVATE ${TALIX_WARNINGS} ${TALIX_FUZZ_COVERAGE})
  # Clang's precompiled header records the build folder's path, so every
  # compile using it would miss the cache in a clone elsewhere; the fuzz
  # build includes the same headers uncompiled and hits in any folder.
  if(TALIX_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -include "${CMAKE_BINARY_DIR}/talix_prelude.h")
  else()
    get_target_property(_type ${target} TYPE)
    get_target_property(_options ${target} COMPILE_OPTIONS)
    set(_test_code FALSE)
    list(GET TALIX_TEST_CODE_OPTIONS 0 _test_mark)
    if(_options AND _test_mark IN_LIST _options)
      set(_test_code TRUE)
    endif()
    if(_type STREQUAL "EXECUTABLE" AND _test_code)
      target_precompile_headers(${target} REUSE_FROM talix_pch_test)
      target_compile_definitions(${target} PRIVATE ${TALIX_TEST_PCH_DEFINITIONS})
    elseif(_type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM talix_pch_program)
    elseif(_test_code)
      target_precompile_headers(${target} REUSE_FROM talix_pch_test_library)
    else()
      target_precompile_headers(${target} REUSE_FROM talix_pch)
    endif()
  endif()
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
endfunction()

# talix_library(<name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [ALONE <file.cpp> ...])
# One static library per source folder, from the folder's .cpp files. A file
# named in ALONE is compiled on its own, outside the batches, so a program
# links its code only when it uses it.
function(talix_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS;ALONE" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT _sources)
    # A folder whose first source has not landed yet still yields a library.
    set(_empty "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${_empty}" "")
    set(_sources "${_empty}")
  endif()
  set(_alone "")
  foreach(_file IN LISTS ARG_ALONE)
    list(APPEND _alone "${CMAKE_CURRENT_SOURCE_DIR}/${_file}")
  endforeach()
  list(REMOVE_ITEM _sources ${_alone})
  _talix_batches(${name} _sources "${CMAKE_SOURCE_DIR}/src" ${TALIX_SOURCE_BATCH} _compiled)
  add_library(${name} STATIC ${_compiled} ${_alone})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  _talix_common(${name})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# talix_failpoint_library(<library>)
# <library>_failpoints: the same sources and libraries compiled with
# TALIX_FAILPOINTS, so its TALIX_FAILPOINT marks (base/failpoint.h) are live.
# For the helper programs of crash tests only: the program links the plain
# library, whose marks compile to nothing. A helper lists the variant first
# among its libraries, so the linker takes the variant's objects.
function(talix_failpoint_library library)
  get_target_property(_sources ${library} SOURCES)
  get_target_property(_libs ${library} LINK_LIBRARIES)
  set(_variant ${library}_failpoints)
  add_library(${_variant} STATIC ${_sources})
  # Only crash tests run a variant: it compiles as test code (unoptimised,
  # without debug information), also where a source folder declares it.
  get_target_property(_options ${_variant} COMPILE_OPTIONS)
  if(NOT _options)
    set(_options "")
  endif()
  list(REMOVE_ITEM _options ${TALIX_TEST_CODE_OPTIONS})
  if(NOT TALIX_BUILD_FUZZ)
    list(APPEND _options ${TALIX_TEST_CODE_OPTIONS})
  endif()
  set_property(TARGET ${_variant} PROPERTY COMPILE_OPTIONS "${_options}")
  target_include_directories(${_variant} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  _talix_common(${_variant})
  target_compile_definitions(${_variant} PRIVATE TALIX_FAILPOINTS)
  target_link_libraries(${_variant} PUBLIC ${_libs})
endfunction()

# Window tests (WebKit under a private X server) each hold one slot of the
# "window" resource, so the few that run at once do not starve each other's
# WebKit processes: a quarter of the cores, at least one. The resource file written
# here serves a plain `ctest`; scripts/run-tests writes its own from the jobs
# it is given.
execute_process(COMMAND nproc OUTPUT_VARIABLE _talix_cores OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _talix_cores MATCHES "^[0-9]+$")
  cmake_host_system_information(RESULT _talix_cores QUERY NUMBER_OF_LOGICAL_CORES)
endif()
math(EXPR _talix_window_slots "${_talix_cores} / 4")
if(_talix_window_slots LESS 1)
  set(_talix_window_slots 1)
endif()
file(WRITE "${CMAKE_BINARY_DIR}/ctest-resources.json"
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"window\": [{\"id\": \"0\", \"slots\": ${_talix_window_slots}}]}]}\n")
set(CTEST_RESOURCE_SPEC_FILE "${CMAKE_BINARY_DIR}/ctest-resources.json")
# The test property of a window test: its slot. (scripts/run-tests counts
# these tests as "window" in its time per label.)
set(TALIX_WINDOW_TEST_PROPERTIES RESOURCE_GROUPS "window:1")

# A path compiled into a test or benchmark program is relative to the top of
# the build tree (a built program: "$<PATH:RELATIVE_PATH,$<TARGET_FILE:x>,
# ${CMAKE_BINARY_DIR}>") or of the checkout (a golden file or script), and the
# program makes it absolute at run time with tests/support/build_tree.h. An
# absolute path would differ in every clone, and every file naming it would
# miss the compiler cache there.

# How a test program's cases become ctest entries:
#   shards  a few entries per program, each one process running its share of
#           the cases (gtest's own sharding), so the services a fixture shares
#           between the cases of one process (the private bus and keyring, an
#           X server, loopback servers) start once per share instead of once
#           per case. A failing entry's output names the failing cases.
#   cases   one entry, and one process, per test case (gtest_discover_tests),
#           for `ctest -R <case>` while working on a test.
# Programs listed in TALIX_TESTS_PER_CASE always run one process per case.
set(TALIX_TEST_ENTRIES shards CACHE STRING "ctest entries of a test program: shards or cases")
set_property(CACHE TALIX_TEST_ENTRIES PROPERTY STRINGS shards cases)
# startup_test and reflex_test hold cases that need a Secret Service connection
# of their own: libsecret keeps the first one it made for the life of a process.
set(TALIX_TESTS_PER_CASE "startup_test;reflex_test" CACHE STRING "test programs whose cases each run in a process of their own")
# Cases per share: unit cases take milliseconds, integration cases start
# services and child processes.
set(TALIX_UNIT_CASES_PER_SHARD 60)
set(TALIX_INTEGRATION_CASES_PER_SHARD 8)
set(TALIX_MAX_SHARDS 8)

# A target compiles its files in batches, each batch as one translation unit:
# the files of a library or test program include the same headers, so a batch
# parses them, instantiates their templates and generates their code once
# instead of once per file. Libraries and test programs compile up to 24
# files as one batch, so today nearly every one is a single unit: on a cold
# cache that takes a third less compile time than batches of six (a program
# of 19 test files: 88 s of CPU in four batches, 53 s as one), at about
# 1.2 GB of memory for the largest compile; the cap keeps a growing folder
# from needing more.
# A batch file names its members relative to src/ or tests/ (each on the
# target's include path), so it reads the same in every clone and hits the
# compiler cache there. The files of one target therefore share one namespace
# scope: their names at file scope, anonymous namespaces and static functions
# included, must differ, and tools/batch-lookup-check shows where a batch
# makes a call find another function than the file alone. A batch size of 1
# compiles every file on its own.
set(TALIX_SOURCE_BATCH 24 CACHE STRING "library source files compiled together as one translation unit")
set(TALIX_TEST_BATCH 24 CACHE STRING "test files compiled together as one translation unit")

# _talix_batches(<target> <sources variable> <base folder> <batch size> <result variable>)
function(_talix_batches name sources_var base_dir batch_size out_var)
  set(_alone "")
  set(_batchable "")
  foreach(_source IN LISTS ${sources_var})
    cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE _absolute)
    cmake_path(IS_PREFIX base_dir "${_absolute}" NORMALIZE _inside)
    if(_inside AND _absolute MATCHES "\\.cpp$")
      list(APPEND _batchable "${_absolute}")
    else()
      list(APPEND _alone "${_source}")
    endif()
  endforeach()
  list(LENGTH _batchable _count)
  if(batch_size LESS_EQUAL 1 OR _count LESS 2)
    set(${out_var} ${${sources_var}} PARENT_SCOPE)
    return()
  endif()
  list(SORT _batchable)
  cmake_path(GET base_dir FILENAME _kind)
  if(_kind STREQUAL "tests")
    set(_kind "test files")
  else()
    set(_kind "source files")
  endif()
  set(_compiled ${_alone})
  set(_index 0)
  set(_batch 0)
  set(_content "")
  foreach(_absolute IN LISTS _batchable)
    cmake_path(RELATIVE_PATH _absolute BASE_DIRECTORY "${base_dir}" OUTPUT_VARIABLE _relative)
    string(APPEND _content "#include \"${_relative}\"\n")
    math(EXPR _index "${_index} + 1")
    math(EXPR _full "${_index} % ${batch_size}")
    if(_full EQUAL 0 OR _index EQUAL _count)
      set(_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_${_batch}.cpp")
      file(CONFIGURE OUTPUT "${_file}"
        CONTENT "// Written by the build: ${_kind} compiled as one unit.\n${_content}" @ONLY)
      list(APPEND _compiled "${_file}")
      set(_content "")
      math(EXPR _batch "${_batch} + 1")
    endif()
  endforeach()
  set(${out_var} ${_compiled} PARENT_SCOPE)
endfunction()

# talix_test(<name> LIBS ... [LABEL unit|integration] [PROPERTIES ...])
# One GoogleTest program per test folder, from the folder's *_test.cpp files.
# A program that links WebKit is a window test (TALIX_WINDOW_TEST_PROPERTIES).
function(talix_test name)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(_sources ${ARG_SOURCES})
  else()
    file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  endif()
  if(NOT _sources)
    # A test folder whose first test has not landed yet adds no program.
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  _talix_batches(${name} _sources "${CMAKE_SOURCE_DIR}/tests" ${TALIX_TEST_BATCH} _compiled)
  add_executable(${name} ${_compiled})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  _talix_common(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_property(GLOBAL APPEND PROPERTY TALIX_UNIT_PROGRAMS ${name})
  set(_window "")
  if("PkgConfig::WEBKIT" IN_LIST ARG_LIBS)
    set(_window ${TALIX_WINDOW_TEST_PROPERTIES})
  endif()
  if(TALIX_TEST_ENTRIES STREQUAL "cases" OR name IN_LIST TALIX_TESTS_PER_CASE)
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300 ${_window})
    return()
  endif()
  # The number of shares follows the number of tests the sources declare (a
  # parameterised test counts once).
  set(_declared 0)
  foreach(_source IN LISTS _sources)
    file(STRINGS "${_source}" _tests REGEX "^ *(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    list(LENGTH _tests _count)
    math(EXPR _declared "${_declared} + ${_count}")
  endforeach()
  if(ARG_LABEL STREQUAL "unit")
    set(_per_shard ${TALIX_UNIT_CASES_PER_SHARD})
  else()
    set(_per_shard ${TALIX_INTEGRATION_CASES_PER_SHARD})
  endif()
  math(EXPR _shards "(${_declared} + ${_per_shard} - 1) / ${_per_shard}")
  if(_shards LESS 1)
    set(_shards 1)
  elseif(_shards GREATER TALIX_MAX_SHARDS)
    set(_shards ${TALIX_MAX_SHARDS})
  endif()
  math(EXPR _last "${_shards} - 1")
  foreach(_index RANGE ${_last})
    math(EXPR _number "${_index} + 1")
    set(_test "${name}:${_number}/${_shards}")
    add_test(NAME "${_test}" COMMAND ${name} --gtest_also_run_disabled_tests)
    set_tests_properties("${_test}" PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${_shards};GTEST_SHARD_INDEX=${_index}"
      LABELS ${ARG_LABEL} TIMEOUT 1500 ${_window})
  endforeach()
endfunction()

# talix_bench(<name> SOURCES ... LIBS ...)
function(talix_bench name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _talix_common(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY TALIX_BENCH_PROGRAMS ${name})
endfunction()

# Fails the build when a lower library includes a higher one.
add_custom_target(talix_layer_check ALL
  COMMAND "${CMAKE_COMMAND}" -DTALIX_SRC_DIR=${CMAKE_SOURCE_DIR}/src -P "${CMAKE_SOURCE_DIR}/cmake/TalixLayers.cmake"
  COMMENT "Checking the include order of src/"
  VERBATIM)
