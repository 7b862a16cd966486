add_analysis_module(trackbunch vontra_ko.modules.corvane.trackbunch
  SOURCES ${MODULE_DIR}/trackbunch.cpp)
