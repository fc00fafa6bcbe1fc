# brumlet_add_test(NAME SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest binary; each test case becomes its own CTest test, labelled
# with the folder it belongs to and any extra LABELS (such as UNPRIVILEGED).
include(GoogleTest)

function(brumlet_add_test name)
  if(NOT BRUMLET_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE brumlet_testing GTest::gmock_main ${ARG_LIBS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()
