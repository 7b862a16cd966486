# seatmend: envelope placement recovery: correlation curve, its peaks, the two searches and the pass.
# The curve and peak arithmetic is a Python-free library, tested on its own.
add_library(seatmend_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(seatmend_core PUBLIC ${MODULE_DIR})
# The per-lag loops of the curve are independent from lag to lag: -O3 vectorises them, and
# -fno-math-errno lets sqrt vectorise (nothing reads errno; results are unchanged).
target_compile_options(seatmend_core PRIVATE -fvisibility=hidden -fno-math-errno
                       $<$<NOT:$<CONFIG:Debug>>:-O3>)
target_link_libraries(seatmend_core PUBLIC vfft)

add_analysis_module(seatmend vontra_ko.modules.corvane.seatmend
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/curve.cpp ${MODULE_DIR}/pass.cpp
  LIBS seatmend_core)

vontra_add_gtest(seatmend_core_test OTHER_PATHS
  SOURCES ${MODULE_DIR}/tests/core_test.cpp
  LIBS seatmend_core)
