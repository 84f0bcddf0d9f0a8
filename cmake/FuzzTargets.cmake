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
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${pixora_fuzz_manifest}")
add_custom_target(pixora_fuzz DEPENDS ${pixora_fuzz_targets})
