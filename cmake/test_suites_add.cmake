# Run after a test binary is built (cmake -P, from viza_discover_tests):
# lists its tests and writes one CTest entry per test suite to OUT.
#   EXE TARGET OUT WORKDIR PREFIX FILTER PROPERTIES LIST_TIMEOUT TEST_TIMEOUT
cmake_minimum_required(VERSION 3.25)

set(filter)
if(FILTER)
  set(filter "--gtest_filter=${FILTER}")
endif()
execute_process(
  COMMAND "${EXE}" --gtest_list_tests ${filter}
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT ${LIST_TIMEOUT}
  OUTPUT_VARIABLE output
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXE} failed (${result}):\n${output}")
endif()

# The listing: "Suite." lines, each followed by "  Test" lines; either may
# carry a "  # TypeParam = ..." or "  # GetParam() = ..." comment.
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_${suite})
  elseif(line MATCHES "^  ([^ ]+)" AND DEFINED suite)
    list(APPEND tests_${suite} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

# Per-test TIMEOUT and COST scale with the suite; the rest apply as given.
set(timeout ${TEST_TIMEOUT})
set(per_test_timeout OFF)
set(cost)
set(others)
set(key)
foreach(p IN LISTS PROPERTIES)
  if(key STREQUAL "")
    set(key "${p}")
    continue()
  endif()
  if(key STREQUAL "TIMEOUT")
    set(timeout "${p}")
    set(per_test_timeout ON)
  elseif(key STREQUAL "COST")
    set(cost "${p}")
  else()
    string(APPEND others " ${key} [==[${p}]==]")
  endif()
  set(key)
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  list(LENGTH tests_${suite} n)
  if(n EQUAL 0)
    continue()
  endif()
  set(name "${PREFIX}${TARGET}.${suite}")
  if(FILTER)
    # Exactly the suite's tests that the binary's own filter lets through.
    list(JOIN tests_${suite} ":" f)
  else()
    set(f "${suite}.*")
  endif()
  if(per_test_timeout)
    math(EXPR t "${timeout} * ${n}")
  else()
    # A hung test is still caught within minutes in a long suite.
    math(EXPR t "${timeout} + 30 * (${n} - 1)")
  endif()
  string(APPEND script "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${f}]==])\n")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] TIMEOUT ${t}")
  if(cost)
    math(EXPR c "${cost} * ${n}")
    string(APPEND script " COST ${c}")
  endif()
  string(APPEND script "${others})\n")
endforeach()
file(WRITE "${OUT}" "${script}")
