# reading: stopwatch readings, the counter offset of a camera clip from the texts recognised in its frames.
# The counter fit is a Python-free library, tested on its own.
add_library(stopwatch_reading_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(stopwatch_reading_core PUBLIC ${MODULE_DIR})
target_compile_options(stopwatch_reading_core PRIVATE -fvisibility=hidden -ffp-contract=off)

add_analysis_module(reading vontra_ko.modules.corvane.stopwatch.reading
  SOURCES ${MODULE_DIR}/module.cpp LIBS stopwatch_reading_core)
target_compile_options(pymod_vontra_ko_modules_corvane_stopwatch_reading PRIVATE -ffp-contract=off)

vontra_add_gtest(stopwatch_reading_core_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS stopwatch_reading_core)
