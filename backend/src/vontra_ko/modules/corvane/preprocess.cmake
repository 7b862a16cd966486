add_analysis_module(preprocess vontra_ko.modules.corvane.preprocess
  SOURCES ${MODULE_DIR}/preprocess.cpp
          ${MODULE_DIR}/preprocess_common.cpp
          ${MODULE_DIR}/preprocess_decode.cpp
          ${MODULE_DIR}/preprocess_condition.cpp
          ${MODULE_DIR}/preprocess_raw.cpp
  LIBS dsp)
