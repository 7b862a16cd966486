# vontra_add_gtest(<name> [THREADS] SOURCES <files...> [LIBS <targets...>] [PREFIX <text>])
# A GoogleTest executable registered with CTest (label "cpp") and with the cpp_tests
# target, which the ThreadSanitizer configuration builds on its own. PREFIX goes before each
# test's name in CTest (for tests whose source another executable also runs). THREADS marks a
# program whose tests run code on more than one thread (its own or that of a program of ours
# it starts): only those are built and run under ThreadSanitizer, where the others would add
# nothing.
#
# A test counts as skipped only when it skips itself for a tool that is "not installed":
# GoogleTest also marks a suite's tests skipped when its SetUpTestSuite or a global
# environment fails (the program then exits 1), and such a run must fail, not pass as skipped.
#
# A test program's sources are compiled as one unit (a unity build: the test files share
# their heavy headers), and in the optimised configuration without optimisation: the code
# under test keeps its optimised build, and the tests, which spend their time in it, compile
# in a fraction of the time.
add_custom_target(cpp_tests)
function(vontra_add_gtest name)
  cmake_parse_arguments(ARG "THREADS;OTHER_PATHS" "PREFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  # A test file's fixtures live in its anonymous namespace; included into the unit, the file is
  # no longer the main file, and GCC would warn that the tests' classes derive from them.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage> $<$<CONFIG:RelWithDebInfo>:-O0>)
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${ARG_LIBS})
  # A test program writes its fixtures and prints as it likes: outside the house rules, but for
  # its children, which end with it (testing/child_of_test.h).
  target_compile_definitions(${name} PRIVATE VONTRA_OUTSIDE_THE_HOUSE_RULES VONTRA_TEST_PROGRAM)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/testing/include)
  if(VONTRA_TSAN AND NOT ARG_THREADS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  # With OTHER_PATHS, the whole program as one entry on the other code paths in the configuration
  # that runs those (Python.cmake), each test an entry of its own elsewhere.
  if(ARG_OTHER_PATHS AND VONTRA_OTHER_PATHS)
    vontra_other_paths(${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} LABELS cpp)
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}" PROPERTIES LABELS cpp SKIP_REGULAR_EXPRESSION "not installed" DISCOVERY_TIMEOUT 120)
  endif()
  add_dependencies(cpp_tests ${name})
endfunction()
