add_analysis_module(anchorlink vontra_ko.modules.corvane.anchorlink
  SOURCES ${MODULE_DIR}/anchorlink.cpp ${MODULE_DIR}/anchorlink_bridge.cpp)
