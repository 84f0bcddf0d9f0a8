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
endfunction()

# pixora_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest executable registered with ctest, test by test. Every test is labelled with its
# component's target (the folder's library, e.g. `json`, `pixorafe_ingest`), so `ctest -L json`
# runs one component's tests; LABELS (e.g. `slow`) are added beside it.
function(pixora_test name)
  if(NOT PIXORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  pixora_warnings(${name})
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
  # The labels are a list, which PROPERTIES cannot pass through intact; they are set on the
  # discovered tests (listed in <name>_TESTS) by a file ctest reads after the discovery.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(GENERATE OUTPUT ${label_file} CONTENT
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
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
