# Warnings for our own code only; third-party headers come in as SYSTEM.
function(pixora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# pixora_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose public headers live in include/.
function(pixora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  # The folder's first library names its component: its tests carry that name as a ctest label.
  get_property(component DIRECTORY PROPERTY PIXORA_COMPONENT)
  if(NOT component)
    set_property(DIRECTORY PROPERTY PIXORA_COMPONENT ${name})
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    pixora_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
  pixora_header_check(${name})
endfunction()

# pixora_unity(<dir>)
# Unity builds of our own C++ targets under <dir>: CMake compiles each batch of a target's sources
# as one unit, so the headers they share (the standard library, fmt, GoogleTest, our own) are
# parsed once per batch instead of once per source. Called once, after every component, so it
# reaches the targets of every folder. Left alone: the header checks (each header must compile
# alone), targets with C sources or sources from outside the tree (vendored code), and any target
# that sets UNITY_BUILD itself. Compiled on their own: a source with its own compile options or
# definitions (e.g. the g++ 12 quieting; CMake's rule), one that names its log module
# (LOGLIB_MODULE defines the same file-local name in each), and those of cmake/UnityApart.cmake.
# In a unity unit every source but the unit itself is an included file, for which g++ reports
# file-local types used by non-local ones (-Wsubobject-linkage); that is only so in a header, so
# the warning is off for unity targets. PIXORA_UNITY=OFF builds source by source.
option(PIXORA_UNITY "Compile our targets as unity builds (batches of sources per unit)" ON)
set(PIXORA_UNITY_BATCH 8 CACHE STRING "Sources per unity unit")
include(UnityApart)
function(pixora_unity dir)
  if(NOT PIXORA_UNITY)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR t MATCHES "_header_check$" OR t STREQUAL "pixora_test_pch")
      continue()
    endif()
    get_target_property(own ${t} UNITY_BUILD)
    if(own)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(src_dir ${t} SOURCE_DIR)
    set(ours ON)
    foreach(s IN LISTS sources)
      if(s MATCHES "^\\$<")
        continue()
      elseif(s MATCHES "\\.c$")
        set(ours OFF)
        break()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${src_dir} OUTPUT_VARIABLE abs)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${abs} in_tree)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${abs} in_build)
      if(NOT in_tree AND NOT in_build)
        set(ours OFF)
        break()
      endif()
    endforeach()
    if(NOT ours)
      continue()
    endif()
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PIXORA_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
    endif()
    foreach(s IN LISTS sources)
      if(s MATCHES "^\\$<" OR NOT s MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${src_dir} OUTPUT_VARIABLE abs)
      cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
      set(apart OFF)
      if(rel IN_LIST PIXORA_UNITY_APART)
        set(apart ON)
      elseif(EXISTS ${abs})
        file(STRINGS ${abs} module REGEX "^LOGLIB_MODULE\\(" LIMIT_COUNT 1)
        if(module)
          set(apart ON)
        endif()
      endif()
      if(apart)
        set_property(SOURCE ${abs} TARGET_DIRECTORY ${t} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    pixora_unity(${d})
  endforeach()
endfunction()

# pixora_header_check(<library>)
# Each public header of <library> compiles alone, and twice in one source: one generated source
# per header, built with the tree, so a header that leans on what its includers brought in (which
# a precompiled header would hide) or lacks its guard fails the build. Only the parse matters, so
# each is compiled with -fsyntax-only (no code generated; cmake/syntax_only.sh leaves the empty
# object the build expects, and ccache still caches the check with its dependency file).
option(PIXORA_HEADER_CHECK "Compile every public header on its own as part of the build" ON)
function(pixora_header_check name)
  if(NOT PIXORA_HEADER_CHECK)
    return()
  endif()
  set(inc ${CMAKE_CURRENT_SOURCE_DIR}/include)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${inc} ${inc}/*.hpp ${inc}/*.h)
  if(NOT headers)
    return()
  endif()
  set(sources)
  foreach(h IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${h} id)
    set(src ${CMAKE_CURRENT_BINARY_DIR}/header_check/${id}.cpp)
    file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${h}\"\n#include \"${h}\"\n")
    list(APPEND sources ${src})
  endforeach()
  add_library(${name}_header_check OBJECT ${sources})
  target_link_libraries(${name}_header_check PRIVATE ${name})
  pixora_warnings(${name}_header_check)
  target_compile_options(${name}_header_check PRIVATE -O0 -fsyntax-only)
  set(launcher ${PROJECT_SOURCE_DIR}/cmake/syntax_only.sh ${CMAKE_CXX_COMPILER_LAUNCHER})
  set_target_properties(${name}_header_check PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
endfunction()

# pixora_test_pch()
# The precompiled header every test executable reuses: GoogleTest, GoogleMock, fmt and the standard
# headers the tests include most, parsed once instead of in each of some 300 test sources. Only
# system headers go in, so a test still has to include what it uses from our libraries. gcc takes
# the .gch only where the macros it was built with are defined alike, hence fmt (FMT_SHARED) on
# every test, and _REENTRANT (what -pthread defines; SDL2's flags bring it to the tests that draw);
# a mismatch is an error (-Winvalid-pch with -Werror), never a silent slow build.
# PIXORA_TEST_PCH=OFF (or CMAKE_DISABLE_PRECOMPILE_HEADERS) builds the tests without it.
option(PIXORA_TEST_PCH "Precompile the common headers of the test executables" ON)

# The tests' own sources build at -O1 in Release: they are over half of a cold build's compile
# time, most of it -O3 optimising GoogleTest's expanded assertions, and -O1 halves it. The
# libraries and programs under test keep the build type's flags. Empty keeps -O3 for the tests too.
set(PIXORA_TEST_OPTIMIZE "-O1" CACHE STRING "Optimisation of the test sources in Release builds; empty for the build type's")
# At -O1 and with the shared precompiled header, g++ 12 inlines libstdc++'s strings differently
# and reports its known false positives in test sources all over: memcpy "out of the bounds [0,
# 32]" of a std::string in appends (GCC PR 105651), and "_M_dataplus may be used uninitialized" in
# strings held in variants. For the tests' own sources those flow warnings are off with g++ 12
# (cmake/Gcc12FalsePositives.cmake quiets single files elsewhere).
function(pixora_test_flags target)
  if(PIXORA_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:${PIXORA_TEST_OPTIMIZE}>)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                                             -Wno-maybe-uninitialized)
  endif()
endfunction()
function(pixora_test_pch)
  if(NOT PIXORA_BUILD_TESTS OR NOT PIXORA_TEST_PCH OR TARGET pixora_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/pixora_test_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Builds the precompiled header the test executables reuse.\n")
  add_library(pixora_test_pch STATIC ${src})
  target_link_libraries(pixora_test_pch PRIVATE GTest::gtest GTest::gmock fmt::fmt)
  target_compile_definitions(pixora_test_pch PRIVATE _REENTRANT)
  pixora_warnings(pixora_test_pch)
  pixora_test_flags(pixora_test_pch)
  target_precompile_headers(pixora_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
    <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
    <expected> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional>
    <random> <set> <span> <sstream> <stdexcept> <string> <string_view> <thread> <unordered_map>
    <utility> <variant> <vector>)
  pixora_test_pch_sum()
endfunction()

# The .gch names the build folder it was made in, so ccache, hashing it, would miss every test
# source in a fresh clone. It hashes <gch>.sum instead (CCACHE_PCH_EXTSUM): what the .gch is made
# of, written at every configure: the compiler, the flags, and the content of every header in it.
function(pixora_test_pch_sum)
  if(NOT PIXORA_CCACHE)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/pixora_test_pch.dir)
  get_target_property(headers pixora_test_pch PRECOMPILE_HEADERS)
  set(probe "")
  foreach(h IN LISTS headers)
    string(APPEND probe "#include ${h}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/pixora_test_pch_probe.hpp "${probe}")
  separate_arguments(cxx_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${cxx_flags} -std=c++23 -D_REENTRANT -DFMT_SHARED -M -x c++-header
                          ${CMAKE_BINARY_DIR}/pixora_test_pch_probe.hpp
                  OUTPUT_VARIABLE deps RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    file(REMOVE ${dir}/cmake_pch.hxx.gch.sum)
    return()
  endif()
  string(REPLACE "\\\n" " " deps "${deps}")
  string(REGEX REPLACE "^[^:]*:" "" deps "${deps}")
  separate_arguments(deps UNIX_COMMAND "${deps}")
  list(REMOVE_ITEM deps ${CMAKE_BINARY_DIR}/pixora_test_pch_probe.hpp)
  set(sum "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_VERSION} ${CMAKE_CXX_FLAGS} ${CMAKE_BUILD_TYPE} ${CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE}} ${PIXORA_TEST_OPTIMIZE} ${PIXORA_SANITIZE} ${headers}\n")
  foreach(d IN LISTS deps)
    if(EXISTS "${d}" AND NOT IS_DIRECTORY "${d}")
      file(SHA256 ${d} h)
      string(APPEND sum "${d} ${h}\n")
    endif()
  endforeach()
  string(SHA256 sum "${sum}")
  file(CONFIGURE OUTPUT ${dir}/cmake_pch.hxx.gch.sum CONTENT "${sum}\n")
endfunction()

# pixora_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [NO_PCH])
# One GoogleTest executable registered with ctest, test by test. Every test is labelled with its
# component's target (the folder's library, e.g. `json`, `pixorafe_ingest`), so `ctest -L json`
# runs one component's tests; LABELS (e.g. `slow`) are added beside it. NO_PCH leaves out the
# shared precompiled header (for sources that must see the headers in their own order).
function(pixora_test name)
  if(NOT PIXORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_PCH" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main fmt::fmt)
  pixora_warnings(${name})
  pixora_test_flags(${name})
  if(TARGET pixora_test_pch AND NOT ARG_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM pixora_test_pch)
    target_compile_definitions(${name} PRIVATE _REENTRANT)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  get_property(component DIRECTORY PROPERTY PIXORA_COMPONENT)
  if(NOT component)
    message(FATAL_ERROR "pixora_test(${name}): the folder defines no pixora_library to name its component")
  endif()
  set(labels ${component} ${ARG_LABELS})
  list(REMOVE_DUPLICATES labels)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # Slow tests start first, the longest (by time-out) ahead: ctest runs tests in falling COST, and
  # one long test started last would be the whole tail of a run on few cores.
  set(cost "")
  if("slow" IN_LIST labels OR "e2e" IN_LIST labels)
    set(cost " COST ${ARG_TIMEOUT}")
  endif()
  # The labels are a list, which PROPERTIES cannot pass through intact; they are set on the
  # discovered tests (listed in <name>_TESTS) by a file ctest reads after the discovery.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(GENERATE OUTPUT ${label_file} CONTENT
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\"${cost})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# pixora_embed_text(<target> HEADER <name.hpp> NAMESPACE <ns> FILES <f>... NAMES <id>...)
# Embeds files byte for byte into a generated header that <target> can include.
function(pixora_embed_text target)
  cmake_parse_arguments(ARG "" "HEADER;NAMESPACE" "FILES;NAMES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out ${out_dir}/${ARG_HEADER})
  set(abs_files)
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(a ${f} ABSOLUTE)
    list(APPEND abs_files ${a})
  endforeach()
  string(REPLACE ";" "\\;" files_arg "${abs_files}")
  string(REPLACE ";" "\\;" names_arg "${ARG_NAMES}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${ARG_NAMESPACE}
            "-DFILES=${files_arg}" "-DNAMES=${names_arg}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    DEPENDS ${abs_files} ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    COMMENT "Embedding ${ARG_HEADER}")
  add_custom_target(${target}_embed_${ARG_NAMESPACE} DEPENDS ${out})
  add_dependencies(${target} ${target}_embed_${ARG_NAMESPACE})
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()

# pixora_embed_dir(<target> HEADER <name.hpp> NAMESPACE <ns> NAME <fn> DIR <site dir>)
# Compiles a whole directory tree into a generated header: <ns>::<fn>() returns it as an
# httplib::serve::embedded::EmbeddedDir (binary-safe; <target> must link httplib).
function(pixora_embed_dir target)
  cmake_parse_arguments(ARG "" "HEADER;NAMESPACE;NAME;DIR" "" ${ARGN})
  get_filename_component(dir ${ARG_DIR} ABSOLUTE)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out ${out_dir}/${ARG_HEADER})
  # A file added to or removed from the site reconfigures, so the header follows it.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${ARG_NAMESPACE} -DNAME=${ARG_NAME} -DDIR=${dir}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedDir.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/EmbedDir.cmake
    COMMENT "Embedding ${ARG_HEADER}")
  add_custom_target(${target}_embed_${ARG_NAME} DEPENDS ${out})
  add_dependencies(${target} ${target}_embed_${ARG_NAME})
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()

# pixora_fuzz_target(<name> SOURCES <src>... [LIBS <lib>...] [INCLUDES <dir>...] [OPTIONS <target>])
# A libFuzzer executable (builds with -DPIXORA_FUZZ=ON): instrumented through OPTIONS (default
# pixora_fuzz_options), linked with the fuzzer's own main.
function(pixora_fuzz_target name)
  cmake_parse_arguments(ARG "" "OPTIONS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT ARG_OPTIONS)
    set(ARG_OPTIONS pixora_fuzz_options)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_INCLUDES)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${ARG_OPTIONS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
