# sequencesave: file-order rescue: clean monotone anchors, interpolated priors and suspect clips.
# The anchor arithmetic is a Python-free template library, tested on its own.
add_library(sequencesave_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(sequencesave_core PUBLIC ${MODULE_DIR})
target_compile_options(sequencesave_core PRIVATE -fvisibility=hidden)

add_analysis_module(sequencesave vontra_ko.modules.corvane.sequencesave
  SOURCES ${MODULE_DIR}/module.cpp LIBS sequencesave_core)

vontra_add_gtest(sequencesave_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS sequencesave_core)
