# anchorseat: creation-time placement per device: epochs of camera clocks and the clips they re-place.
# The epoch fit and the classification are a Python-free library, tested on their own.
add_library(anchorseat_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(anchorseat_core PUBLIC ${MODULE_DIR})
target_compile_options(anchorseat_core PRIVATE -fvisibility=hidden -ffp-contract=off)

add_analysis_module(anchorseat vontra_ko.modules.corvane.anchorseat
  SOURCES ${MODULE_DIR}/module.cpp LIBS anchorseat_core)

vontra_add_gtest(anchorseat_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS anchorseat_core)
