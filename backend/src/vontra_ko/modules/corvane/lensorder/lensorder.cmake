# lensorder: per-camera recording order: no overlaps and clock order kept within each camera.
# The conflict test, trust order and anchor choice are a Python-free library, tested on their own.
add_library(lensorder_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(lensorder_core PUBLIC ${MODULE_DIR})
target_compile_options(lensorder_core PRIVATE -fvisibility=hidden -ffp-contract=off)

add_analysis_module(lensorder vontra_ko.modules.corvane.lensorder
  SOURCES ${MODULE_DIR}/module.cpp LIBS lensorder_core)

vontra_add_gtest(lensorder_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS lensorder_core)
