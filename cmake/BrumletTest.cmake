# brumlet_add_test(NAME [KEYRING] SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest binary; each test case becomes its own CTest test, labelled
# with the folder it belongs to and any extra LABELS (such as UNPRIVILEGED).
# KEYRING: its cases reach a kernel keyring, so its main joins a session
# keyring of its own before any thread starts (testing/keyring.h).
#
# Each label L gets a build target tests-L that builds every program with
# that label (brumlet_test_label_targets adds the programs of other tests),
# so a phase that runs `ctest -L core` can build `tests-core` alone. CTest
# learns a program's cases only from the built program; one that is not
# built shows as NAME_NOT_BUILT, which carries the program's labels here so
# that a label selection still lists it (and fails) rather than losing it.
#
# BRUMLET_PCH_UNITY (cmake/Precompile.cmake): each program reuses one
# precompiled header of GoogleTest, GMock and nlohmann-json, and a program
# of several sources is compiled in unity batches; scripts/check-unity refuses
# a batch in which one source could change what a later one means.
include(GoogleTest)

set(BRUMLET_CHECK_UNITY ${CMAKE_CURRENT_LIST_DIR}/../scripts/check-unity)
cmake_path(NORMAL_PATH BRUMLET_CHECK_UNITY)

# brumlet_test_label_targets(LABELS ... TARGETS ...): the programs a test
# that is not a GoogleTest binary runs, added to the label's build target.
function(brumlet_test_label_targets)
  if(NOT BRUMLET_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LABELS;TARGETS" ${ARGN})
  foreach(label IN LISTS ARG_LABELS)
    if(NOT TARGET tests-${label})
      add_custom_target(tests-${label})
    endif()
    add_dependencies(tests-${label} ${ARG_TARGETS})
  endforeach()
endfunction()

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
  # A program that is not built keeps its labels on its NAME_NOT_BUILT.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  string(CONCAT labels_code
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
    "elseif(NOT EXISTS \"$<TARGET_FILE:${name}>\")\n"
    "  set_tests_properties(${name}_NOT_BUILT PROPERTIES LABELS \"${ARG_LABELS}\")\n"
    "endif()\n")
  file(GENERATE OUTPUT "${labels_file}" CONTENT "${labels_code}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  brumlet_test_label_targets(LABELS ${ARG_LABELS} TARGETS ${name})

  if(BRUMLET_PCH_UNITY)
    target_precompile_headers(${name} REUSE_FROM brumlet_test_pch)
    list(LENGTH ARG_SOURCES count)
    if(count GREATER 1)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
      # Checked once the directory has set its sources' properties.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL _brumlet_check_unity [[${name}]])")
    endif()
  endif()
endfunction()

# The batches CMake writes for TARGET, checked before any of them compiles.
function(_brumlet_check_unity name)
  get_target_property(sources ${name} SOURCES)
  get_target_property(batch ${name} UNITY_BUILD_BATCH_SIZE)
  set(included "")
  foreach(source IN LISTS sources)
    get_source_file_property(skip "${source}" SKIP_UNITY_BUILD_INCLUSION)
    if(source MATCHES "\\.(cpp|cc|cxx)$" AND NOT skip)
      list(APPEND included "${source}")
    endif()
  endforeach()
  list(LENGTH included count)
  if(count LESS 2)
    return()
  endif()
  if(NOT batch OR batch EQUAL 0)
    set(batches 1)
  else()
    math(EXPR batches "(${count} + ${batch} - 1) / ${batch}")
  endif()
  set(unity_files "")
  math(EXPR last "${batches} - 1")
  foreach(i RANGE ${last})
    list(APPEND unity_files "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/Unity/unity_${i}_cxx.cxx")
  endforeach()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/unity-checked")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${BRUMLET_CHECK_UNITY}" "${stamp}" ${unity_files}
    DEPENDS ${included} ${unity_files} "${BRUMLET_CHECK_UNITY}"
    COMMENT "Checking the unity batches of ${name}"
    VERBATIM)
  target_sources(${name} PRIVATE "${stamp}")
endfunction()
