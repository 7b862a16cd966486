# seatcheck: envelope placement gate: RMS envelopes, their correlation, the gate and the rescue refinement.
# The envelope and correlation arithmetic is a Python-free library, tested on its own.
add_library(seatcheck_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(seatcheck_core PUBLIC ${MODULE_DIR})
target_compile_options(seatcheck_core PRIVATE -fvisibility=hidden -ffp-contract=off)

add_analysis_module(seatcheck vontra_ko.modules.corvane.seatcheck
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/common.cpp ${MODULE_DIR}/correlation.cpp
          ${MODULE_DIR}/envelope.cpp ${MODULE_DIR}/gate.cpp
  LIBS seatcheck_core)

vontra_add_gtest(seatcheck_core_test OTHER_PATHS
  SOURCES ${MODULE_DIR}/tests/core_test.cpp
  LIBS seatcheck_core)
