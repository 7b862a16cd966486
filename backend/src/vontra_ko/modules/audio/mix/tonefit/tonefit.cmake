# tonefit: corrective EQ fitted from a room signature: band responses, signature reading, curve statistics, the fit.
# The biquads and the curve statistics are a Python-free library, tested on their own.
add_library(tonefit_core STATIC ${MODULE_DIR}/core.cpp ${PROJECT_SOURCE_DIR}/backend/native/pykit/src/exactsum.cpp)
target_include_directories(tonefit_core PUBLIC ${MODULE_DIR} ${PROJECT_SOURCE_DIR}/backend/native/pykit/include)
target_compile_options(tonefit_core PRIVATE -fvisibility=hidden)

add_analysis_module(tonefit vontra_ko.modules.audio.mix.tonefit
  SOURCES ${MODULE_DIR}/module.cpp LIBS tonefit_core)

vontra_add_gtest(tonefit_core_test OTHER_PATHS
  SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS tonefit_core)
