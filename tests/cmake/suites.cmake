# ctest entries by suite: each entry runs up to TAVRIN_SUITE_CHUNK tests
# of one GoogleTest suite in one process, instead of one process per test.
# A sanitized test process costs a fair part of a second to start and to
# check for leaks at exit, which across some two thousand test runs was a
# large share of the suite's time; the chunks keep the entries many and
# short enough to spread over the cores.
#
# Like gtest_discover_tests in PRE_TEST mode, the tests are listed when
# ctest starts, each time the binary is newer than the list it made.
set(TAVRIN_SUITE_CHUNK 8 CACHE STRING "Most tests of one suite in one test process")
set(TAVRIN_LIST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/list_suites.cmake")

# tavrin_discover_suites(target [TEST_PREFIX p] [TEST_FILTER f] [TIMEOUT s] [ENVIRONMENT "K=V"])
function(tavrin_discover_suites target)
  cmake_parse_arguments(arg "" "TEST_PREFIX;TEST_FILTER;TIMEOUT;ENVIRONMENT" "" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  string(MAKE_C_IDENTIFIER "${target}_${arg_TEST_PREFIX}" id)
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${id}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${id}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(binary \"$<TARGET_FILE:${target}>\")
if(EXISTS \"\${binary}\")
  if(NOT EXISTS \"${ctest_file}\" OR \"\${binary}\" IS_NEWER_THAN \"${ctest_file}\"
     OR \"${include_file}\" IS_NEWER_THAN \"${ctest_file}\")
    set(BINARY \"\${binary}\")
    set(EMULATOR \"${emulator}\")
    set(FILTER \"${arg_TEST_FILTER}\")
    set(PREFIX \"${arg_TEST_PREFIX}\")
    set(CHUNK ${TAVRIN_SUITE_CHUNK})
    set(TIMEOUT ${arg_TIMEOUT})
    set(ENVIRONMENT \"${arg_ENVIRONMENT}\")
    set(CTEST_FILE \"${ctest_file}\")
    include(\"${TAVRIN_LIST_SUITES_SCRIPT}\")
  endif()
  include(\"${ctest_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
