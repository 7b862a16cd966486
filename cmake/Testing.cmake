# vontra_add_gtest(<name> SOURCES <files...> [LIBS <targets...>])
# A GoogleTest executable registered with CTest (label "cpp") and with the cpp_tests
# target, which the ThreadSanitizer configuration builds on its own.
add_custom_target(cpp_tests)
function(vontra_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${ARG_LIBS})
  gtest_discover_tests(${name} PROPERTIES LABELS cpp DISCOVERY_TIMEOUT 120)
  add_dependencies(cpp_tests ${name})
endfunction()
