# trackbunch: groups placed clips into the session's timeline lanes.
add_analysis_module(trackbunch vontra_ko.modules.corvane.trackbunch
  SOURCES ${MODULE_DIR}/module.cpp)
