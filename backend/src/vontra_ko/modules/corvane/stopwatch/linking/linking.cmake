# linking: mute camera clips placed against a source's recordings by stopwatch reading, succession or clock.
# All arithmetic is on the callers' Python numbers (ints, floats, Fractions in their own arithmetic).
add_analysis_module(linking vontra_ko.modules.corvane.stopwatch.linking
  SOURCES ${MODULE_DIR}/module.cpp)
