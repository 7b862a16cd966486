# creeptest: delays between two recordings window by window, and the drift line through them.
# The kit's thread helper is plain C++; its source is compiled in so that the core stays
# free of Python (as the kit's own parallel test does).
add_library(creeptest_core STATIC ${MODULE_DIR}/core.cpp ${PROJECT_SOURCE_DIR}/backend/native/pykit/src/parallel.cpp)
target_include_directories(creeptest_core PUBLIC ${MODULE_DIR}
  PRIVATE ${PROJECT_SOURCE_DIR}/backend/native/pykit/include)
target_compile_options(creeptest_core PRIVATE -fvisibility=hidden)
target_link_libraries(creeptest_core PUBLIC vfft)

add_analysis_module(creeptest vontra_ko.modules.corvane.creeptest
  SOURCES ${MODULE_DIR}/module.cpp LIBS creeptest_core)

vontra_add_gtest(creeptest_test THREADS OTHER_PATHS SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS creeptest_core)
