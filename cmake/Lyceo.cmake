# Helpers that keep each folder's CMakeLists.txt to a few lines.

# lyceo_library(NAME SOURCES ... LINK ...): one static library per folder, `lyceo::NAME`,
# with the repo's src/ as its include root (so headers are included as "base/secret.hpp").
function(lyceo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;PRIVATE_LINK" ${ARGN})
  add_library(lyceo_${name} STATIC ${ARG_SOURCES})
  add_library(lyceo::${name} ALIAS lyceo_${name})
  target_include_directories(lyceo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(lyceo_${name} PUBLIC ${ARG_LINK} PRIVATE ${ARG_PRIVATE_LINK})
endfunction()

# lyceo_test(NAME SOURCES ... LINK ...): one GoogleTest executable per library folder.
function(lyceo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

