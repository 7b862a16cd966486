# lagseek: waveform offset search, peak lists and the correlation run cache.
# The numeric core and the cache are a Python-free library, tested on their own.
add_library(lagseek_core STATIC ${MODULE_DIR}/core.cpp ${MODULE_DIR}/cache.cpp)
target_include_directories(lagseek_core PUBLIC ${MODULE_DIR})
# The element-wise loops (scaling to unit norm, the spectrum product) vectorise at -O3; sums keep
# their written order (no reassociation without fast-math), so the values are those of -O2.
target_compile_options(lagseek_core PRIVATE -fvisibility=hidden $<$<NOT:$<CONFIG:Debug>>:-O3>)
target_link_libraries(lagseek_core PUBLIC vfft)

add_analysis_module(lagseek vontra_ko.modules.corvane.lagseek
  SOURCES ${MODULE_DIR}/module.cpp LIBS lagseek_core)

vontra_add_gtest(lagseek_test THREADS
  SOURCES ${MODULE_DIR}/tests/core_test.cpp ${MODULE_DIR}/tests/cache_test.cpp
  LIBS lagseek_core)
