# cropmove: a reframe request turned into the physical motion of the stored camera picture in the editing sequence, in pixels.
# The pixel arithmetic is a Python-free library, tested on its own (with reframe's geometry).
add_library(cropmove_core STATIC ${MODULE_DIR}/motion.cpp)
target_include_directories(cropmove_core PUBLIC ${MODULE_DIR})
target_compile_options(cropmove_core PRIVATE -fvisibility=hidden)

add_analysis_module(cropmove vontra_ko.modules.export.cropmove SOURCES ${MODULE_DIR}/module.cpp LIBS cropmove_core)

vontra_add_gtest(cropmove_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS cropmove_core reframe_core)
