# pulsepad: the session's gap-free downbeat grid from detected downbeats, following the tempo and extended to the session bounds.
# The grid is a Python-free library, tested on its own.
add_library(pulsepad_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(pulsepad_core PUBLIC ${MODULE_DIR})
target_compile_options(pulsepad_core PRIVATE -fvisibility=hidden)

add_analysis_module(pulsepad vontra_ko.modules.cuts.pulsepad SOURCES ${MODULE_DIR}/module.cpp LIBS pulsepad_core)

vontra_add_gtest(pulsepad_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS pulsepad_core)
