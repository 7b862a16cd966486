# anchorlink: bridges separately solved components through creation times.
add_analysis_module(anchorlink vontra_ko.modules.corvane.anchorlink
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/bridge.cpp)
