# reelmap: the exact video timing of a project (clip facts, neutral placements, timing context) and its canonical digests.
# The output-frame arithmetic is a Python-free library, tested on its own; the kit's rounding of
# rationals is plain GMP, compiled in.
add_library(reelmap_core STATIC ${MODULE_DIR}/core.cpp ${PROJECT_SOURCE_DIR}/backend/native/pykit/src/rational.cpp)
target_include_directories(reelmap_core PUBLIC ${MODULE_DIR} ${PROJECT_SOURCE_DIR}/backend/native/pykit/include)
target_compile_options(reelmap_core PRIVATE -fvisibility=hidden)
target_link_libraries(reelmap_core PUBLIC gmpxx gmp)

add_analysis_module(reelmap vontra_ko.modules.engine.reelmap
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/view.cpp LIBS reelmap_core)

vontra_add_gtest(reelmap_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS reelmap_core)
