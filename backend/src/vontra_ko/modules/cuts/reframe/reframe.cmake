# reframe: reframe requests solved into framings that always cover the frame, and the maps between frame and source coordinates.
# The geometry is a Python-free library, tested on its own.
add_library(reframe_core STATIC ${MODULE_DIR}/geometry.cpp)
target_include_directories(reframe_core PUBLIC ${MODULE_DIR})
target_compile_options(reframe_core PRIVATE -fvisibility=hidden)

add_analysis_module(reframe vontra_ko.modules.cuts.reframe SOURCES ${MODULE_DIR}/module.cpp LIBS reframe_core)

vontra_add_gtest(reframe_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS reframe_core)
