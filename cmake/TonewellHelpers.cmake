# Shared build helpers: one static library per subsystem, one test binary per library.

set(TONEWELL_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# Off by default, so a build with another compiler (or a newer one, with warnings of its
# own) is not stopped by them; scripts/test.sh turns it on for every tree it builds, so a
# warning in our code fails CI.
option(TONEWELL_WARNINGS_AS_ERRORS "Our own code's warnings stop the build" OFF)
if(TONEWELL_WARNINGS_AS_ERRORS)
  list(APPEND TONEWELL_WARNINGS -Werror)
endif()

# Debug information is nine tenths of a tree (a test binary links every library's): it is
# kept compressed, and a static library lists its objects instead of copying them, so the
# four test trees fit on a small disk.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-gz)
  add_link_options(-gz)
  foreach(_tw_lang C CXX)
    set(CMAKE_${_tw_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${_tw_lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

# LLVM's linker where it is installed: with compressed debug information GNU ld took three
# times as long for a test binary, and a tree links about sixty of them.
find_program(TONEWELL_LLD ld.lld)
if(TONEWELL_LLD)
  set(_tw_default_linker lld)
else()
  set(_tw_default_linker "")
endif()
set(TONEWELL_LINKER "${_tw_default_linker}" CACHE STRING "Linker given to -fuse-ld (empty: the compiler's own)")
# Not in the Release configuration: JUCE's recommended flags turn on GCC's link-time
# optimisation there, whose objects lld cannot read (it linked empty plug-ins).
if(TONEWELL_LINKER)
  add_link_options($<$<NOT:$<CONFIG:Release>>:-fuse-ld=${TONEWELL_LINKER}>)
endif()

if(TONEWELL_SANITIZE)
  # Line tables are all a sanitizer report needs.
  add_compile_options(-g1)
  string(REPLACE "," ";" _tw_san_list "${TONEWELL_SANITIZE}")
  foreach(_s IN LISTS _tw_san_list)
    add_compile_options(-fsanitize=${_s})
    add_link_options(-fsanitize=${_s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Sanitizer trees compile the code under test at -O1, the level their runtimes are made
  # for: under AddressSanitizer its heaviest sources took 25 to 40 % less time than at -O2 (a
  # fused neural kernel 116 s -> 70 s), under ThreadSanitizer 15 to 27 % (the controller's
  # main source 17.5 s -> 12.8 s).
  if(TONEWELL_SANITIZE MATCHES "address|thread")
    add_compile_options(-O1)
  endif()
endif()

# tonewell_align_module_tls(<target>): a loadable module of a leak-checked tree gets one
# 64-byte aligned thread-local; platform/LeakCheckTlsAlignment.cpp says why.
function(tonewell_align_module_tls target)
  if(TONEWELL_SANITIZE MATCHES "address|leak")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/LeakCheckTlsAlignment.cpp)
  endif()
endfunction()

# Fuzz trees (clang): every library carries coverage and sanitizer instrumentation so
# the fuzzers see inside the code under test; the fuzz targets add -fsanitize=fuzzer.
# Line tables are all a fuzzer's crash report needs: full debug information was a quarter of
# those sources' compile time.
if(TONEWELL_FUZZ)
  add_compile_options(-gline-tables-only -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Unity builds (CMake's): the test suites and the heaviest libraries compile their sources eight
# at a time as one. Most of such a source's compile went to the headers, templates and inline
# code it shares with the rest of its target: eight controller test sources compiled as one took
# 41 % of their time apart, eight of the controller's own sources 53 %.
# Each test source keeps its helpers in a namespace of its own inside its anonymous namespace,
# `namespace TONEWELL_UNITY_ID`, which names a different namespace for every source of a unity
# build, so same-named helpers of two sources neither clash nor overload each other; a test
# source whose code outside that namespace uses its helpers (a main, a definition of a function
# its suite declares) is an OWN_UNIT source. A library built so (UNITY) keeps the names of its
# sources' file-local helpers and constants distinct from each other.
option(TONEWELL_UNITY_BUILD "Test suites and the heaviest libraries compile a few sources at a time as one" ON)
set(TONEWELL_UNITY_BATCH 8 CACHE STRING "Sources compiled as one in a unity build")

# tonewell_add_library(<name> [UNITY] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Creates target tonewell_<name> with alias tonewell::<name>. Headers are included
# from the repository root ("engine/EffectProcessor.h").
function(tonewell_add_library name)
  cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tonewell_${name} STATIC ${ARG_SOURCES})
  if(ARG_UNITY AND TONEWELL_UNITY_BUILD)
    set_target_properties(tonewell_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TONEWELL_UNITY_BATCH})
  endif()
  add_library(tonewell::${name} ALIAS tonewell_${name})
  target_include_directories(tonewell_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(tonewell_${name} PRIVATE ${TONEWELL_WARNINGS})
  if(ARG_DEPS)
    target_link_libraries(tonewell_${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(tonewell_${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# tonewell_add_test(<name> [SERIAL] SOURCES ... [OWN_UNIT ...] [DEPS ...])
# One GoogleTest binary; every test is registered with CTest. OWN_UNIT sources are compiled
# each on its own, outside the unity batches (see TONEWELL_UNITY_BUILD). The allocation guard
# is always linked so Process paths can be checked under it. SERIAL: the suite's tests
# watch threads meet deadlines (wake-ups, watches), which other tests saturating the
# machine would break; CTest runs them while nothing else runs.
#
# Test sources carry line tables only (-g1): a failure's report needs no more, and full debug
# information was a fifth of their compile time. They share one precompiled header of
# GoogleTest, the JSON library and the standard headers they all use (TONEWELL_TEST_PCH).
option(TONEWELL_TEST_PCH "Test sources share a precompiled header" ON)
set(TONEWELL_TEST_COMPILE_OPTIONS ${TONEWELL_WARNINGS} -g1)
# The test sources' own optimisation level: the code under test keeps its tree's level (-O2,
# -O1 in the sanitizer trees); the tests themselves are mostly glue, whose speed matters less than their compile time.
# The ASan+UBSan tree builds them at -O0 (a JSON-heavy controller test took 108 s at -O1
# there, 40 s at -O0); the release tree at -Og (40 s at -O2, 22 s at -Og). ThreadSanitizer
# keeps -O1: unoptimised code under it ran the threaded suites markedly slower.
if(TONEWELL_SANITIZE MATCHES "thread")
  list(APPEND TONEWELL_TEST_COMPILE_OPTIONS -O1)
elseif(TONEWELL_SANITIZE)
  list(APPEND TONEWELL_TEST_COMPILE_OPTIONS -O0)
elseif(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND TONEWELL_TEST_COMPILE_OPTIONS -Og)
endif()

# How CTest runs a suite. Discovered (the default): one CTest test, and one process, per test.
# Sharded (the default in sanitizer trees): the binary runs as one process per source file,
# each taking its share of the tests (GoogleTest's sharding); every test still runs, and a
# leak is still reported by the process it happened in. A sanitizer process pays about a
# second to start and to check for leaks at exit, which over six thousand tests was the
# larger part of a sanitizer tree's test time.
if(TONEWELL_SANITIZE)
  set(_tw_default_test_mode sharded)
else()
  set(_tw_default_test_mode discovered)
endif()
set(TONEWELL_TEST_MODE "${_tw_default_test_mode}" CACHE STRING "discovered: one CTest test per test; sharded: one per source file of a suite")
set_property(CACHE TONEWELL_TEST_MODE PROPERTY STRINGS discovered sharded)

function(_tonewell_test_pch_owner)
  if(TARGET tonewell_test_pch)
    return()
  endif()
  # An executable like the tests, so its header is built with exactly their flags.
  add_executable(tonewell_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/support/PchOwner.cpp)
  target_compile_options(tonewell_test_pch PRIVATE ${TONEWELL_TEST_COMPILE_OPTIONS})
  target_link_libraries(tonewell_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  target_precompile_headers(tonewell_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/TestPch.h)
endfunction()

function(tonewell_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;OWN_UNIT;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_OWN_UNIT})
  target_compile_options(${name} PRIVATE ${TONEWELL_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE tonewell::test_support GTest::gtest GTest::gtest_main ${ARG_DEPS})
  if(TONEWELL_TEST_PCH)
    _tonewell_test_pch_owner()
    target_precompile_headers(${name} REUSE_FROM tonewell_test_pch)
  endif()
  if(TONEWELL_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${TONEWELL_UNITY_BATCH} UNITY_BUILD_UNIQUE_ID TONEWELL_UNITY_ID)
    if(ARG_OWN_UNIT)
      set_source_files_properties(${ARG_OWN_UNIT} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  if(TONEWELL_TEST_MODE STREQUAL "sharded")
    list(LENGTH ARG_SOURCES shards)
    list(LENGTH ARG_OWN_UNIT own)
    math(EXPR shards "${shards} + ${own}")
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}.shard${i} COMMAND ${name})
      set_tests_properties(${name}.shard${i} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}"
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        TIMEOUT 1800 LABELS ${name} RUN_SERIAL ${serial})
    endforeach()
  else()
    # NO_PRETTY_VALUES: a case named by its suite keeps that name alone; otherwise CMake
    # appends the parameter's printed bytes, heap addresses included, and the name differs
    # from build to build.
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name} RUN_SERIAL ${serial})
  endif()
endfunction()

# tonewell_add_benchmark(<name> SOURCES ... [DEPS ...]): built where benchmarks are built and,
# where tests are too, run once as a test (each case briefly, labelled "benchmark"), so a
# benchmark that no longer runs is seen. Its figures are read by hand, never checked.
function(tonewell_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TONEWELL_WARNINGS})
  target_link_libraries(${name} PRIVATE benchmark::benchmark benchmark::benchmark_main ${ARG_DEPS})
  if(TONEWELL_BUILD_TESTS)
    add_test(NAME benchmark.${name} COMMAND ${name} --benchmark_min_time=0)
    set_tests_properties(benchmark.${name} PROPERTIES LABELS benchmark TIMEOUT 600)
  endif()
endfunction()

# What GoogleTest prints when its filter picked no test: a run of chosen tests (one under a
# virtual display, say) that matches nothing has judged nothing, and fails on this.
set(TONEWELL_NO_TEST_RAN "Running 0 tests from")

# tonewell_add_missing_tool_test(<test name> <what is missing>): where a tool a test needs is
# not found (scripts/setup.sh installs every one), the test still stands, and fails saying
# what is missing: a machine without the tool never passes by leaving the test out.
function(tonewell_add_missing_tool_test name what)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "FAIL: ${what} (scripts/setup.sh installs it)")
  set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "FAIL: ")
endfunction()

# tonewell_add_fuzzer(<name> SOURCES ... [DEPS ...]): a libFuzzer target, fuzz trees only.
function(tonewell_add_fuzzer name)
  if(NOT TONEWELL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# tonewell_copy_ui_resources(<target> <folder>): the page files (ui/) are copied to
# <folder>/ui, where the program or plug-in looks for its resources: whenever one of them
# changes (a page-only edit relinks nothing) and after each link of target. <folder> is a
# plain path: a generator expression naming target would make the copy depend on itself.
function(tonewell_copy_ui_resources target folder)
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}-ui.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/ui ${folder}/ui
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${page_files}
    VERBATIM)
  add_custom_target(${target}_page DEPENDS ${stamp})
  add_dependencies(${target} ${target}_page)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/ui ${folder}/ui
    VERBATIM)
endfunction()

# tonewell_add_wat_fixtures(<target> <folder> <file.wat>...): each text module is turned
# into a binary module by wabt's wat2wasm when <target> is built, into <folder> in the
# build tree. The tests read them from there; no binary module is kept in the sources.
function(tonewell_add_wat_fixtures target folder)
  find_program(TONEWELL_WAT2WASM wat2wasm REQUIRED)
  set(outputs)
  foreach(wat IN LISTS ARGN)
    get_filename_component(stem ${wat} NAME_WE)
    get_filename_component(src ${wat} ABSOLUTE)
    set(out ${folder}/${stem}.wasm)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${TONEWELL_WAT2WASM} ${src} -o ${out}
      DEPENDS ${src} VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target}_wat_fixtures DEPENDS ${outputs})
  add_dependencies(${target} ${target}_wat_fixtures)
endfunction()

# tonewell_add_c_guests(<target> <folder> <file.c>...): each C effect is compiled to a
# WebAssembly module by clang and lld's wasm-ld when <target> is built, into <folder>,
# with the same command a user is told to run (README, "Writing your own effect").
# Multi-value returns let audiofx_process hand back both channels as a struct of two floats.
set(TONEWELL_C_GUEST_FLAGS
  --target=wasm32 -O2 -nostdlib -mmultivalue -Xclang -target-abi -Xclang experimental-mv
  -Wl,--no-entry -Wl,--export=audiofx_prepare -Wl,--export=audiofx_reset
  -Wl,--export=audiofx_process -Wl,--export=audiofx_descriptor_ptr
  -Wl,--export=audiofx_descriptor_len)
function(tonewell_add_c_guests target folder)
  find_program(TONEWELL_GUEST_CLANG NAMES clang clang-14 REQUIRED)
  # clang runs lld under this name; checked here so that a missing lld is named at once.
  find_program(TONEWELL_WASM_LD wasm-ld REQUIRED)
  set(outputs)
  foreach(c IN LISTS ARGN)
    get_filename_component(stem ${c} NAME_WE)
    get_filename_component(src ${c} ABSOLUTE)
    set(out ${folder}/${stem}.wasm)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${TONEWELL_GUEST_CLANG} ${TONEWELL_C_GUEST_FLAGS} -o ${out} ${src}
      DEPENDS ${src} VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target}_c_guests DEPENDS ${outputs})
  add_dependencies(${target} ${target}_c_guests)
endfunction()
