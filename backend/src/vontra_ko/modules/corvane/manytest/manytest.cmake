# manytest: probe consensus offset search for long clips.
add_analysis_module(manytest vontra_ko.modules.corvane.manytest
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/core.cpp)
