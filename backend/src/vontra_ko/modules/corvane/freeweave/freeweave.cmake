# freeweave: the synchronisation run without a master: probing, coarse loading, candidate pairs, edge measurement, readmission, result records, snapshots, the passes after solving and the timecode park rescue.
add_library(freeweave_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(freeweave_core PUBLIC ${MODULE_DIR})
target_compile_options(freeweave_core PRIVATE -fvisibility=hidden)

add_analysis_module(freeweave vontra_ko.modules.corvane.freeweave
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/loading.cpp ${MODULE_DIR}/graph.cpp ${MODULE_DIR}/measure.cpp
    ${MODULE_DIR}/snapshots.cpp ${MODULE_DIR}/rescue.cpp ${MODULE_DIR}/run.cpp
  LIBS freeweave_core)

vontra_add_gtest(freeweave_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS freeweave_core)
