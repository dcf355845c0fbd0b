# viza_discover_tests(<target> [DISCOVERY_TIMEOUT s] [WORKING_DIRECTORY dir]
#                     [TEST_PREFIX p] [TEST_FILTER f] [PROPERTIES k v ...])
#
# Registers a GoogleTest binary with CTest one test suite an entry, not one
# test an entry: a sanitizer binary costs a few tenths of a CPU-second to
# start, which two thousand single tests paid two thousand times. The suite
# runs in one process (--gtest_filter=Suite.*); its output names each
# failing test. An entry is named <prefix><target>.<Suite>, since two
# binaries may hold suites of one name. Like gtest_discover_tests, the list
# is read from the binary after every build, and a binary that is not built
# (the ThreadSanitizer tree builds only some) stands in as
# <target>_NOT_BUILT.
#
# A TIMEOUT or COST in PROPERTIES is per test, so it is multiplied by the
# number of tests in each suite; without a TIMEOUT a suite gets
# VIZA_TEST_TIMEOUT seconds and 30 more for each test past its first.
set(VIZA_TEST_TIMEOUT 300 CACHE STRING "Seconds a single test may take")
set(_VIZA_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_suites_add.cmake)

function(viza_discover_tests target)
  cmake_parse_arguments(ARG "" "DISCOVERY_TIMEOUT;WORKING_DIRECTORY;TEST_PREFIX;TEST_FILTER" "PROPERTIES" ${ARGN})
  if(NOT ARG_DISCOVERY_TIMEOUT)
    set(ARG_DISCOVERY_TIMEOUT 60)
  endif()
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  get_property(n TARGET ${target} PROPERTY VIZA_SUITE_LISTS)
  if(n STREQUAL "")
    set(n 0)
  endif()
  math(EXPR n "${n} + 1")
  set_property(TARGET ${target} PROPERTY VIZA_SUITE_LISTS "${n}")
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}[${n}]")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${base}_suites.cmake"
    COMMAND "${CMAKE_COMMAND}"
            -D "EXE=$<TARGET_FILE:${target}>"
            -D "TARGET=${target}"
            -D "OUT=${base}_suites.cmake"
            -D "WORKDIR=${ARG_WORKING_DIRECTORY}"
            -D "PREFIX=${ARG_TEST_PREFIX}"
            -D "FILTER=${ARG_TEST_FILTER}"
            -D "PROPERTIES=${ARG_PROPERTIES}"
            -D "LIST_TIMEOUT=${ARG_DISCOVERY_TIMEOUT}"
            -D "TEST_TIMEOUT=${VIZA_TEST_TIMEOUT}"
            -P "${_VIZA_SUITES_SCRIPT}"
    VERBATIM)
  file(WRITE "${base}_include.cmake"
    "if(EXISTS \"${base}_suites.cmake\")\n"
    "  include(\"${base}_suites.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
