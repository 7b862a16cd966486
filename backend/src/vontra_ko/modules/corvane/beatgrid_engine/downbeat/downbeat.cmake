# downbeat: per-beat activation probabilities, the bar-position Viterbi and the bar phase laid again around strict drops.
add_library(downbeat_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(downbeat_core PUBLIC ${MODULE_DIR})
target_compile_options(downbeat_core PRIVATE -fvisibility=hidden)

add_analysis_module(downbeat vontra_ko.modules.corvane.beatgrid_engine.downbeat
  SOURCES ${MODULE_DIR}/module.cpp LIBS downbeat_core)

vontra_add_gtest(downbeat_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS downbeat_core)
