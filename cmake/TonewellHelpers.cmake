# Shared build helpers: one static library per subsystem, one test binary per library.

set(TONEWELL_WARNINGS -Wall -Wextra -Wno-unused-parameter)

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

if(TONEWELL_SANITIZE)
  # Line tables are all a sanitizer report needs.
  add_compile_options(-g1)
  string(REPLACE "," ";" _tw_san_list "${TONEWELL_SANITIZE}")
  foreach(_s IN LISTS _tw_san_list)
    add_compile_options(-fsanitize=${_s})
    add_link_options(-fsanitize=${_s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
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
if(TONEWELL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tonewell_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Creates target tonewell_<name> with alias tonewell::<name>. Headers are included
# from the repository root ("engine/EffectProcessor.h").
function(tonewell_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tonewell_${name} STATIC ${ARG_SOURCES})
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

# tonewell_add_test(<name> [SERIAL] SOURCES ... [DEPS ...])
# One GoogleTest binary; every test is registered with CTest. The allocation guard
# is always linked so Process paths can be checked under it. SERIAL: the suite's tests
# watch threads meet deadlines (wake-ups, watches), which other tests saturating the
# machine would break; CTest runs them while nothing else runs.
function(tonewell_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TONEWELL_WARNINGS})
  target_link_libraries(${name} PRIVATE tonewell::test_support GTest::gtest GTest::gtest_main ${ARG_DEPS})
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name} RUN_SERIAL ${serial})
endfunction()

# tonewell_add_benchmark(<name> SOURCES ... [DEPS ...]): built by CI, never run by it.
function(tonewell_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TONEWELL_WARNINGS})
  target_link_libraries(${name} PRIVATE benchmark::benchmark benchmark::benchmark_main ${ARG_DEPS})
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

# tonewell_copy_ui_resources(<target> <folder>): after each build of target, the page files
# (ui/) are copied to <folder>/ui, where the program or plug-in looks for its resources.
function(tonewell_copy_ui_resources target folder)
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
