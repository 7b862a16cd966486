# earagree: halves consistency check and device consensus.
add_analysis_module(earagree vontra_ko.modules.corvane.earagree
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/core.cpp)
