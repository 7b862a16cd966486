# shots: camera clips placed frame-exactly on the output grid: mapped spans from drift plans, the shot and gap records.
# The frame checks are a Python-free library, tested on their own.
add_library(shots_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(shots_core PUBLIC ${MODULE_DIR})
target_compile_options(shots_core PRIVATE -fvisibility=hidden)

add_analysis_module(shots vontra_ko.modules.render.shots
  SOURCES ${MODULE_DIR}/module.cpp LIBS shots_core)

vontra_add_gtest(shots_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS shots_core)
