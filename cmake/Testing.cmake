# vontra_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [PREFIX <text>])
# A GoogleTest executable registered with CTest (label "cpp") and with the cpp_tests
# target, which the ThreadSanitizer configuration builds on its own. PREFIX goes before each
# test's name in CTest (for tests whose source another executable also runs).
#
# A test counts as skipped only when it skips itself for a tool that is "not installed":
# GoogleTest also marks a suite's tests skipped when its SetUpTestSuite or a global
# environment fails (the program then exits 1), and such a run must fail, not pass as skipped.
add_custom_target(cpp_tests)
function(vontra_add_gtest name)
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${ARG_LIBS})
  gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}" PROPERTIES LABELS cpp SKIP_REGULAR_EXPRESSION "not installed" DISCOVERY_TIMEOUT 120)
  add_dependencies(cpp_tests ${name})
endfunction()
