# Tests that need a display run on one private Xvfb per ctest run: the fixture
# `xvfb` starts it on a free display number (Xvfb -displayfd) and stops it by pid.
#
# pixora_xvfb_test(<name> COMMAND <cmd> [args...] [LABELS ...] [TIMEOUT s])
# registers <cmd> run with DISPLAY set to that server and SDL_VIDEODRIVER=x11,
# labelled with the folder's component, `xvfb` and LABELS.
set(PIXORA_XVFB_DIR ${CMAKE_BINARY_DIR}/xvfb-fixture)
set(PIXORA_XVFB_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/xvfb)

function(pixora_xvfb_fixture)
  get_property(done GLOBAL PROPERTY PIXORA_XVFB_FIXTURE_DEFINED)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY PIXORA_XVFB_FIXTURE_DEFINED TRUE)
  add_test(NAME xvfb_start COMMAND ${PIXORA_XVFB_SCRIPTS}/xvfb-start.sh ${PIXORA_XVFB_DIR})
  add_test(NAME xvfb_stop COMMAND ${PIXORA_XVFB_SCRIPTS}/xvfb-stop.sh ${PIXORA_XVFB_DIR})
  set_tests_properties(xvfb_start PROPERTIES FIXTURES_SETUP xvfb LABELS xvfb TIMEOUT 30)
  set_tests_properties(xvfb_stop PROPERTIES FIXTURES_CLEANUP xvfb LABELS xvfb TIMEOUT 30)
endfunction()

function(pixora_xvfb_test name)
  if(NOT PIXORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  pixora_xvfb_fixture()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  get_property(component DIRECTORY PROPERTY PIXORA_COMPONENT)
  set(labels ${component} xvfb ${ARG_LABELS})
  list(REMOVE_DUPLICATES labels)
  add_test(NAME ${name} COMMAND ${PIXORA_XVFB_SCRIPTS}/xvfb-run.sh ${PIXORA_XVFB_DIR} ${ARG_COMMAND}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # One server, one keyboard focus and one pointer: tests that type or click into their
  # windows must not run beside each other. As they run one after another, they start early
  # (a COST above the plain tests') so that their chain is not the tail of the run.
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED xvfb LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
                                          RESOURCE_LOCK xvfb_input COST ${ARG_TIMEOUT})
endfunction()
