# chronology: file-name order and the modification-time prior of a clip.
add_analysis_module(chronology vontra_ko.modules.corvane.chronology
  SOURCES ${MODULE_DIR}/module.cpp)
