# brumlet_add_test(NAME [KEYRING] SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest binary; each test case becomes its own CTest test, labelled
# with the folder it belongs to and any extra LABELS (such as UNPRIVILEGED).
# KEYRING: its cases reach a kernel keyring, so its main joins a session
# keyring of its own before any thread starts (testing/keyring.h).
include(GoogleTest)

function(brumlet_add_test name)
  if(NOT BRUMLET_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "KEYRING" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_KEYRING)
    set(test_main brumlet_keyring_main)
  else()
    set(test_main GTest::gmock_main)
  endif()
  target_link_libraries(${name} PRIVATE brumlet_testing ${test_main} ${ARG_LIBS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Root's user keyring outlives every run: no case may reach it by default.
    PROPERTIES TIMEOUT 300 ENVIRONMENT BRUMLET_TEST_SECRET_STORE=none)
  # gtest_discover_tests flattens a list given in PROPERTIES, so a second
  # label would be lost; set the labels once the cases are known instead.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
