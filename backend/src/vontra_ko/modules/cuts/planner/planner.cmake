# planner: automatic multicam cuts that follow the music's phrases, their zoom moves, and the moments of a range.
# The planning arithmetic is a Python-free library, tested on its own.
add_library(planner_core STATIC ${MODULE_DIR}/core.cpp ${PROJECT_SOURCE_DIR}/backend/native/pykit/src/neumaier.cpp)
target_include_directories(planner_core PUBLIC ${MODULE_DIR} ${PROJECT_SOURCE_DIR}/backend/native/pykit/include)
target_compile_options(planner_core PRIVATE -fvisibility=hidden)

add_analysis_module(planner vontra_ko.modules.cuts.planner
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/zoom.cpp LIBS planner_core)

vontra_add_gtest(planner_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS planner_core)
