# keenalign: merges a new synchronisation run into the previous results with stable clip identities.
add_library(keenalign_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(keenalign_core PUBLIC ${MODULE_DIR})
target_link_libraries(keenalign_core PUBLIC gmpxx gmp)
target_compile_options(keenalign_core PRIVATE -fvisibility=hidden)

add_analysis_module(keenalign vontra_ko.modules.corvane.keenalign
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/keys.cpp ${MODULE_DIR}/rates.cpp ${MODULE_DIR}/kept.cpp
          ${MODULE_DIR}/merge.cpp
  LIBS keenalign_core)

vontra_add_gtest(keenalign_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS keenalign_core)
