# deckline: the DJ feed choice among a project's audio sources, from sound-class evidence of sample windows, name hints and bass dynamics, with a cache of the measurements.
# The window, score and ranking arithmetic is a Python-free library, tested on its own.
add_library(deckline_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(deckline_core PUBLIC ${MODULE_DIR})
target_compile_options(deckline_core PRIVATE -fvisibility=hidden -ffp-contract=off)

add_analysis_module(deckline vontra_ko.modules.corvane.deckline
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/sampling.cpp ${MODULE_DIR}/evidence.cpp
  LIBS deckline_core)

vontra_add_gtest(deckline_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp
  LIBS deckline_core)
