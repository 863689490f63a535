# Read by ctest (through a test-include file written by quorin_add_tests),
# not by the configure step: lists the suites of one GoogleTest program and
# registers one ctest entry per suite, `<program>.<Suite>`, running that
# suite's tests in one process.
#
# One process per test cost an ASan start and the program's static set-up
# for each of well over a thousand tests; a suite is the unit that shares a
# fixture, so it is also the unit that must hold up when its tests run one
# after another in a process.
#
# Expects: QUORIN_SUITES_PROGRAM, QUORIN_SUITES_PREFIX, QUORIN_SUITES_TIMEOUT,
# QUORIN_SUITES_ENV (a ;-list of NAME=VALUE) and QUORIN_SUITES_PER_TEST (a
# ;-list of suites whose tests each keep a process of their own).

if(NOT EXISTS "${QUORIN_SUITES_PROGRAM}")
  # Named so the run says what is missing instead of silently testing less.
  add_test("${QUORIN_SUITES_PREFIX}.NOT_BUILT" "${QUORIN_SUITES_PROGRAM}")
  return()
endif()

execute_process(
  COMMAND "${QUORIN_SUITES_PROGRAM}" --gtest_list_tests
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  # A program that cannot even list its tests is a failure ctest must show.
  add_test("${QUORIN_SUITES_PREFIX}.LIST_FAILED" "${QUORIN_SUITES_PROGRAM}" --gtest_list_tests)
  return()
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "^Running main\\(\\)")
    continue()
  endif()
  if(NOT line MATCHES "^  ")
    # "Suite.", "Prefix/Suite." or "Suite/0.  # TypeParam = ..."
    string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
    if(suite MATCHES "^DISABLED_")
      set(suite "")
      continue()
    endif()
    if(suite IN_LIST QUORIN_SUITES_PER_TEST)
      continue()
    endif()
    set(name "${QUORIN_SUITES_PREFIX}.${suite}")
    add_test("${name}" "${QUORIN_SUITES_PROGRAM}" "--gtest_filter=${suite}.*")
    set_tests_properties("${name}" PROPERTIES TIMEOUT ${QUORIN_SUITES_TIMEOUT}
                         ENVIRONMENT "${QUORIN_SUITES_ENV}")
  elseif(suite AND suite IN_LIST QUORIN_SUITES_PER_TEST)
    string(STRIP "${line}" test)
    string(REGEX REPLACE " *#.*$" "" test "${test}")
    if(test MATCHES "^DISABLED_")
      continue()
    endif()
    set(name "${QUORIN_SUITES_PREFIX}.${suite}.${test}")
    add_test("${name}" "${QUORIN_SUITES_PROGRAM}" "--gtest_filter=${suite}.${test}")
    set_tests_properties("${name}" PROPERTIES TIMEOUT ${QUORIN_SUITES_TIMEOUT}
                         ENVIRONMENT "${QUORIN_SUITES_ENV}")
  endif()
endforeach()
