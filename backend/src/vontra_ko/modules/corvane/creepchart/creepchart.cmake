# creepchart: drift plans compiled exactly from a linear clock mapping and a frame grid.
# The kit's rounding of rationals is plain GMP; its source is compiled in so that the core
# stays free of Python.
add_library(creepchart_core STATIC ${MODULE_DIR}/core.cpp ${PROJECT_SOURCE_DIR}/backend/native/pykit/src/rational.cpp)
target_include_directories(creepchart_core PUBLIC ${MODULE_DIR} ${PROJECT_SOURCE_DIR}/backend/native/pykit/include)
target_compile_options(creepchart_core PRIVATE -fvisibility=hidden)
target_link_libraries(creepchart_core PUBLIC gmpxx gmp)

add_analysis_module(creepchart vontra_ko.modules.corvane.creepchart
  SOURCES ${MODULE_DIR}/module.cpp LIBS creepchart_core)

vontra_add_gtest(creepchart_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS creepchart_core)
