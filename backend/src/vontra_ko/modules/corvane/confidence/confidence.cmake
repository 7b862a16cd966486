# confidence: standard scores to confidence buckets and placement statuses.
add_analysis_module(confidence vontra_ko.modules.corvane.confidence
  SOURCES ${MODULE_DIR}/module.cpp)
