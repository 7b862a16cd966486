add_analysis_module(confidence vontra_ko.modules.corvane.confidence
  SOURCES ${MODULE_DIR}/confidence.cpp)
