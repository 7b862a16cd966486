# pipeline: the synchronisation run against a master (records, master analysis, per-clip work, passes, driver).
# The narrow correlation is a Python-free library, tested on its own.
add_library(pipeline_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(pipeline_core PUBLIC ${MODULE_DIR})
target_link_libraries(pipeline_core PUBLIC vfft)
target_compile_options(pipeline_core PRIVATE -fvisibility=hidden)

add_analysis_module(pipeline vontra_ko.modules.corvane.pipeline
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/clip.cpp ${MODULE_DIR}/passes.cpp ${MODULE_DIR}/run.cpp
  LIBS pipeline_core dsp)

vontra_add_gtest(pipeline_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS pipeline_core)
