# faintmend: weak-clip chains, priors, neighbour consensus and the acceptance rules of recovery.
# The offset clustering is a Python-free library, tested on its own.
add_library(faintmend_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(faintmend_core PUBLIC ${MODULE_DIR})
target_compile_options(faintmend_core PRIVATE -fvisibility=hidden)

add_analysis_module(faintmend vontra_ko.modules.corvane.faintmend
  SOURCES ${MODULE_DIR}/module.cpp LIBS faintmend_core)

vontra_add_gtest(faintmend_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS faintmend_core)
