# scalestack: coarse-to-fine offset search of a clip against the master.
add_analysis_module(scalestack vontra_ko.modules.corvane.scalestack
  SOURCES ${MODULE_DIR}/module.cpp)
