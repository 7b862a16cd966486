# categorize: labels a crowd sample's kind, crowd size and distance from its spectrum.
# The frame analysis is a Python-free library, tested on its own; it spreads frames over
# threads with the kit's run_parallel, which the module takes from the kit and the C++
# tests compile in.
add_library(categorize_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(categorize_core PUBLIC ${MODULE_DIR}
  PRIVATE ${PROJECT_SOURCE_DIR}/backend/native/pykit/include)
target_compile_options(categorize_core PRIVATE -fvisibility=hidden $<$<NOT:$<CONFIG:Debug>>:-O3>)
target_link_libraries(categorize_core PUBLIC vfft dsp)

add_analysis_module(categorize vontra_ko.modules.audio.mix.categorize
  SOURCES ${MODULE_DIR}/module.cpp LIBS categorize_core pykit)

vontra_add_gtest(categorize_test THREADS OTHER_PATHS
  SOURCES ${MODULE_DIR}/tests/core_test.cpp ${PROJECT_SOURCE_DIR}/backend/native/pykit/src/parallel.cpp
  LIBS categorize_core)
target_include_directories(categorize_test PRIVATE ${PROJECT_SOURCE_DIR}/backend/native/pykit/include)
