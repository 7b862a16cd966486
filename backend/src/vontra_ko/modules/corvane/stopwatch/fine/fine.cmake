# fine: a placed recording's fine drift against other placed recordings, as a cached straight-line correction.
add_analysis_module(fine vontra_ko.modules.corvane.stopwatch.fine
  SOURCES ${MODULE_DIR}/module.cpp)
