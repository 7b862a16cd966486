# shots: camera clips placed frame-exactly on the output grid: mapped spans from drift plans, and the shots and gaps of an edit.
# The frame arithmetic is a Python-free library, tested on its own; the kit's rounding of
# rationals is plain GMP, compiled in. Zoom ramps are doubles in the written order: no fused
# multiply-add.
add_library(shots_core STATIC ${MODULE_DIR}/core.cpp ${PROJECT_SOURCE_DIR}/backend/native/pykit/src/rational.cpp)
target_include_directories(shots_core PUBLIC ${MODULE_DIR} ${PROJECT_SOURCE_DIR}/backend/native/pykit/include)
target_compile_options(shots_core PUBLIC -ffp-contract=off PRIVATE -fvisibility=hidden)
target_link_libraries(shots_core PUBLIC gmpxx gmp)

add_analysis_module(shots vontra_ko.modules.render.shots
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/planners.cpp LIBS shots_core)
# Its file-local constants share their names with those of module.cpp.
set_source_files_properties(${MODULE_DIR}/planners.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

vontra_add_gtest(shots_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS shots_core)
