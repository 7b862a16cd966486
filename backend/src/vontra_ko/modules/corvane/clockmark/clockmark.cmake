# clockmark: timecode parsing, per-device timecode trust, bias clusters and debiasing.
add_library(clockmark_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(clockmark_core PUBLIC ${MODULE_DIR})

add_analysis_module(clockmark vontra_ko.modules.corvane.clockmark
  SOURCES ${MODULE_DIR}/module.cpp
  LIBS clockmark_core)

vontra_add_gtest(clockmark_core_test OTHER_PATHS
  SOURCES ${MODULE_DIR}/tests/core_test.cpp
  LIBS clockmark_core)
