# With -DPIXORA_FUZZ=ON: every executable named *_fuzz in a component is a libFuzzer target.
# `pixora_fuzz` builds them all (and only what they link), and <build>/fuzz-targets.txt lists
# each as "<name> <binary> <corpus dir>" for scripts/fuzz.sh. A target's seed corpus lives in
# the fuzz/corpus/ folder beside its sources (or fuzz/corpus_<name>/) and must exist, so CI can replay it.
set(pixora_fuzz_targets)
set(pixora_fuzz_manifest "")
foreach(dir IN LISTS PIXORA_COMPONENTS)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    continue()
  endif()
  get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    if(NOT t MATCHES "_fuzz$")
      continue()
    endif()
    # A component with several targets may give one its own seeds: fuzz/corpus_<name> for
    # <component>_<name>_fuzz; otherwise the component's fuzz/corpus.
    string(REGEX REPLACE "^[^_]+_(.*)_fuzz$" "\\1" short ${t})
    set(corpus ${PROJECT_SOURCE_DIR}/${dir}/fuzz/corpus_${short})
    if(NOT IS_DIRECTORY ${corpus})
      set(corpus ${PROJECT_SOURCE_DIR}/${dir}/fuzz/corpus)
    endif()
    if(NOT IS_DIRECTORY ${corpus})
      message(FATAL_ERROR "fuzz target ${t} has no seed corpus in ${dir}/fuzz/corpus")
    endif()
    list(APPEND pixora_fuzz_targets ${t})
    string(APPEND pixora_fuzz_manifest "${t} $<TARGET_FILE:${t}> ${corpus}\n")
  endforeach()
endforeach()

# Code that the fuzz targets link but never run needs no address or undefined-behaviour checks, which
# make each unit several times slower to compile: the tree-sitter runtime (third-party C; the grammars
# the highlighter fuzzes are still checked); what the EXIF and sidecar readers link only for the other
# kinds of ImportError (the store, the replica, vision) and the import pipeline around them; the GPU
# back end of the window (no fuzzer opens a window) and the HTTP server's socket loop (the fuzzers
# feed the parsers directly). Coverage stays on everywhere, so the fuzzers are still guided through
# the runtime's parse states. A reader added to pixorafe_ingest with a fuzzer of its own goes on the
# checked list below.
set(pixora_fuzz_unchecked synhl_tree_sitter pixoraserver_repo pixorafe_sync vision sqlite-migrate)
foreach(t IN LISTS pixora_fuzz_unchecked)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -fno-sanitize=address,undefined)
  endif()
endforeach()
# The sources of <target> that match UNCHECKED and not CHECKED (paths as the target lists them).
function(pixora_fuzz_unchecked_sources target)
  cmake_parse_arguments(ARG "" "CHECKED;UNCHECKED" "" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  list(FILTER sources INCLUDE REGEX "${ARG_UNCHECKED}")
  if(ARG_CHECKED)
    list(FILTER sources EXCLUDE REGEX "${ARG_CHECKED}")
  endif()
  list(TRANSFORM sources PREPEND ${dir}/ REGEX "^[^/]")
  set_source_files_properties(${sources} DIRECTORY ${dir} PROPERTIES COMPILE_OPTIONS -fno-sanitize=address,undefined)
endfunction()
pixora_fuzz_unchecked_sources(pixorafe_ingest UNCHECKED "." CHECKED "^src/(exif|metadata|error)\\.cpp$")
pixora_fuzz_unchecked_sources(gfx UNCHECKED "^src/window/gpu/")
pixora_fuzz_unchecked_sources(httplib UNCHECKED "^src/server_runtime\\.cpp$")

file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${pixora_fuzz_manifest}")
add_custom_target(pixora_fuzz DEPENDS ${pixora_fuzz_targets})
