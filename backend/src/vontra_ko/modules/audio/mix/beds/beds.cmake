# beds: crowd bed tile gains and crossfades, bed envelopes, bed chains and overlap clamping.
add_analysis_module(beds vontra_ko.modules.audio.mix.beds
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/core.cpp)
