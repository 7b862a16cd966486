# drops: the drop detector (breakdown returns and downbeat slams of the low-band envelope).
add_library(drops_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(drops_core PUBLIC ${MODULE_DIR})
target_compile_options(drops_core PRIVATE -fvisibility=hidden)

add_analysis_module(drops vontra_ko.modules.corvane.beatgrid_engine.drops
  SOURCES ${MODULE_DIR}/module.cpp LIBS drops_core)

vontra_add_gtest(drops_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS drops_core)
