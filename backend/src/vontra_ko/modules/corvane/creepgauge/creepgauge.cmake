# creepgauge: drift diagnostics over raw audio blocks, with exact robust statistics.
add_library(creepgauge_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(creepgauge_core PUBLIC ${MODULE_DIR})
target_compile_options(creepgauge_core PRIVATE -fvisibility=hidden)
target_link_libraries(creepgauge_core PUBLIC gmpxx gmp)

add_analysis_module(creepgauge vontra_ko.modules.corvane.creepgauge
  SOURCES ${MODULE_DIR}/module.cpp LIBS creepgauge_core)

vontra_add_gtest(creepgauge_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS creepgauge_core)
