# throngmaker: renders crowd clips from chained crowd samples with one ffmpeg run.
# The filter graph text and the EQ check are a Python-free library, tested on their own.
add_library(throngmaker_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(throngmaker_core PUBLIC ${MODULE_DIR})
target_compile_options(throngmaker_core PRIVATE -fvisibility=hidden)

add_analysis_module(throngmaker vontra_ko.modules.audio.mix.throngmaker
  SOURCES ${MODULE_DIR}/module.cpp LIBS throngmaker_core dsp)

vontra_add_gtest(throngmaker_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS throngmaker_core)
