# stiffband: recorder groups: simultaneous files of one recorder moved onto their best-placed member.
# The grouping is a Python-free library, tested on its own.
add_library(stiffband_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(stiffband_core PUBLIC ${MODULE_DIR})
target_compile_options(stiffband_core PRIVATE -fvisibility=hidden -ffp-contract=off)

add_analysis_module(stiffband vontra_ko.modules.corvane.stiffband
  SOURCES ${MODULE_DIR}/module.cpp LIBS stiffband_core)

vontra_add_gtest(stiffband_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS stiffband_core)
