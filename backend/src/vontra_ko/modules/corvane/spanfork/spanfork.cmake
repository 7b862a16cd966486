# spanfork: reshaping of audio sources after synchronisation: overlap split, recorder seams, consolidation, lane names and lane packing.
# The span, seam and packing arithmetic and the lane naming are a Python-free library, tested on its own.
add_library(spanfork_core STATIC ${MODULE_DIR}/core.cpp ${MODULE_DIR}/naming.cpp)
target_include_directories(spanfork_core PUBLIC ${MODULE_DIR})
target_compile_options(spanfork_core PRIVATE -fvisibility=hidden -ffp-contract=off)

add_analysis_module(spanfork vontra_ko.modules.corvane.spanfork
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/common.cpp ${MODULE_DIR}/split.cpp ${MODULE_DIR}/seam.cpp
          ${MODULE_DIR}/names.cpp ${MODULE_DIR}/lanes.cpp
  LIBS spanfork_core)

vontra_add_gtest(spanfork_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp
  LIBS spanfork_core)
