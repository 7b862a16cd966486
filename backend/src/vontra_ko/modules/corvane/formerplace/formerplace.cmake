# formerplace: expected clip positions from recording clocks, with per-device clock voting.
add_library(formerplace_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(formerplace_core PUBLIC ${MODULE_DIR})
target_compile_options(formerplace_core PRIVATE -fvisibility=hidden)

add_analysis_module(formerplace vontra_ko.modules.corvane.formerplace
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/starts.cpp LIBS formerplace_core)

vontra_add_gtest(formerplace_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS formerplace_core)
