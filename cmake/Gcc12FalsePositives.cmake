# g++ 12 at -O3 reports a few warnings inside libstdc++'s inlined string and vector code that
# are known compiler false positives; with -Werror they stop the Release build. Each one is
# turned off for g++ 12 only, on the one file of the one target where it fires, so every other
# file keeps the full warning set. Included after every component, so the targets exist.
#
#   -Wrestrict          "literal" + std::string&& -> string::insert -> memcpy of "2^63 or more
#                        bytes may overlap" (GCC PR 105651, fixed in g++ 13).
#   -Wstringop-overflow vector<uint8_t> grown by a few bytes after a copy, "writing 4 bytes
#                        into a region of size 2" from std::copy inside the reallocation.
#   -Warray-bounds      vector<uint8_t>::insert at the end of a reserved vector, memmove
#                        "offset N is out of the bounds [0, N]".
#   -Wmaybe-uninitialized a table of cases holding strings inside variants, "_M_dataplus may
#                        be used uninitialized" in the inlined string copy.

# pixora_gcc12_quiet(<target> <source, relative to the top> <warning>...)
function(pixora_gcc12_quiet target source)
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
          AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
    return()
  endif()
  set(file ${PROJECT_SOURCE_DIR}/${source})
  if(NOT TARGET ${target} OR NOT EXISTS ${file})
    return()
  endif()
  set(opts)
  foreach(w IN LISTS ARGN)
    list(APPEND opts -Wno-${w})
  endforeach()
  set_property(SOURCE ${file} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${opts})
endfunction()

pixora_gcc12_quiet(fuzzy_tests libs/fuzzy/tests/fuzzy_test.cpp restrict)
pixora_gcc12_quiet(json_tests libs/json/tests/reader_test.cpp restrict)
pixora_gcc12_quiet(httplib_tests libs/httplib/tests/router_test.cpp restrict)
pixora_gcc12_quiet(ziparchive_tests libs/ziparchive/tests/ziparchive_test.cpp restrict)
pixora_gcc12_quiet(vision_engine_tests libs/vision/tests/engine_test.cpp restrict)
pixora_gcc12_quiet(pixorafe_ingest_detect_e2e_tests pixorafe/src/ingest/tests/detect_e2e_test.cpp restrict)
pixora_gcc12_quiet(pixoraserver_repo_tests pixoraserver/src/repo/tests/push_test.cpp restrict)
foreach(f mcp_fixture mcp_endpoint_test mcp_tools_test)
  pixora_gcc12_quiet(pixoraserver_mcp_tests pixoraserver/src/server/tests/${f}.cpp restrict)
endforeach()
pixora_gcc12_quiet(pixorafe_ingest_tests pixorafe/src/ingest/tests/sources_test.cpp restrict)
# The ingest test support is compiled into the ingest and the client program's test binaries.
foreach(t pixorafe_ingest_tests pixorafe_ingest_import_tests pixorafe_ingest_slow_tests
          pixorafe_cli_tests pixorafe_cli_slow_tests)
  pixora_gcc12_quiet(${t} pixorafe/src/ingest/tests/test_support.cpp stringop-overflow)
endforeach()
pixora_gcc12_quiet(bench_import bench/import/import_bench.cpp array-bounds)
pixora_gcc12_quiet(content_md_parser content/md-parser/src/math/text.cpp restrict)
pixora_gcc12_quiet(content_md_parser_tests content/md-parser/tests/math_test.cpp restrict)
pixora_gcc12_quiet(content_md_parser_xml_tests content/md-parser/tests/xml_test.cpp restrict)
pixora_gcc12_quiet(passkey libs/passkey/src/url.cpp restrict)
pixora_gcc12_quiet(ui-components_overlay_tests libs/ui-components/tests/overlay/finder_test.cpp maybe-uninitialized)
pixora_gcc12_quiet(ui-components_overlay_tests libs/ui-components/tests/overlay/palette_test.cpp maybe-uninitialized)
pixora_gcc12_quiet(ui-components_tests libs/ui-components/tests/table_test.cpp restrict maybe-uninitialized)
pixora_gcc12_quiet(ui-widgets-bench bench/ui/widgets_bench.cpp mismatched-new-delete)
pixora_gcc12_quiet(views-bench bench/views/views_bench.cpp mismatched-new-delete)
