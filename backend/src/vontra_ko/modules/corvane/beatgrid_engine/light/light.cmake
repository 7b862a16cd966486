# light: the light beat detector (onset and low-band envelopes, dynamic-programming beats, downbeats).
# The kit's thread helper is plain C++; its source is compiled in so that the core stays
# free of Python.
add_library(light_core STATIC ${MODULE_DIR}/core.cpp ${PROJECT_SOURCE_DIR}/backend/native/pykit/src/parallel.cpp)
target_include_directories(light_core PUBLIC ${MODULE_DIR}
  PRIVATE ${PROJECT_SOURCE_DIR}/backend/native/pykit/include)
# The frame loops (window, power) vectorise at -O3; sqrt never sets errno here (powers are
# never negative), which lets the power loop vectorise too. Neither changes a result.
target_compile_options(light_core PRIVATE -fvisibility=hidden -fno-math-errno -O3)
target_link_libraries(light_core PUBLIC vfft)

add_analysis_module(light vontra_ko.modules.corvane.beatgrid_engine.light
  SOURCES ${MODULE_DIR}/module.cpp LIBS light_core)

vontra_add_gtest(light_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS light_core)
