# preprocess: media decoded to mono analysis signals, high-pass and loudness conditioning.
add_analysis_module(preprocess vontra_ko.modules.corvane.preprocess
  SOURCES ${MODULE_DIR}/module.cpp
          ${MODULE_DIR}/common.cpp
          ${MODULE_DIR}/decode.cpp
          ${MODULE_DIR}/condition.cpp
          ${MODULE_DIR}/raw.cpp
  LIBS dsp)
