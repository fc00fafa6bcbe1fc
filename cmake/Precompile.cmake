# BRUMLET_PCH_UNITY (the sanitizer presets): the test programs and the
# heaviest libraries compile on precompiled headers, and each test program
# in unity batches (cmake/BrumletTest.cmake). The dev preset leaves it off:
# there every source is compiled by itself, which is what proves that each
# one includes what it uses, and the sanitizer presets compile no source
# that dev does not.
#
# g++ 12's object-size warnings follow inlining, and a batch or a
# precompiled header changes what is inlined: in those presets they warn
# falsely where the source compiled by itself does not. There they stay
# warnings (the dev preset still fails on each of them); a source that
# raises one is compiled by itself with SKIP_UNITY_BUILD_INCLUSION or
# SKIP_PRECOMPILE_HEADERS, which keeps the log clean.
#
# A precompiled header that g++ finds unfit for a source (made without a
# macro or an option the source has, such as -pthread) is read as text
# instead: slower but the same, so -Winvalid-pch only warns.
if(BRUMLET_PCH_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-error=array-bounds -Wno-error=stringop-overflow
    -Wno-error=stringop-overread -Wno-error=restrict -Wno-error=invalid-pch)
endif()
set(BRUMLET_PCH_HEADERS
  <nlohmann/json.hpp> <fmt/format.h>
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <vector>)

# brumlet_precompile(TARGET): TARGET's own precompiled header of the
# third-party and standard headers most sources include.
function(brumlet_precompile target)
  if(BRUMLET_PCH_UNITY)
    target_precompile_headers(${target} PRIVATE ${BRUMLET_PCH_HEADERS})
  endif()
endfunction()

# The target whose precompiled header every test program reuses (one header
# built once rather than one per program). Its usage requirements are a
# part of every test program's (GMock, nlohmann-json, fmt, threads): g++
# refuses a header made with a macro its user lacks.
function(brumlet_test_pch)
  if(NOT BRUMLET_BUILD_TESTS OR NOT BRUMLET_PCH_UNITY)
    return()
  endif()
  set(source "${CMAKE_BINARY_DIR}/brumlet_test_pch.cpp")
  if(NOT EXISTS "${source}")
    file(WRITE "${source}" "// The precompiled header's own translation unit.\n")
  endif()
  add_library(brumlet_test_pch OBJECT "${source}")
  target_link_libraries(brumlet_test_pch PRIVATE GTest::gmock nlohmann_json::nlohmann_json
    fmt::fmt Threads::Threads)
  target_precompile_headers(brumlet_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> ${BRUMLET_PCH_HEADERS})
endfunction()
