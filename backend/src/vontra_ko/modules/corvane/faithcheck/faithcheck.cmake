# faithcheck: placement gates (coverage, device clock, creation-time prior, same-device
# overlap) and clip time probing with ffprobe.
add_analysis_module(faithcheck vontra_ko.modules.corvane.faithcheck
  SOURCES ${MODULE_DIR}/module.cpp)

vontra_add_gtest(faithcheck_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp)
target_include_directories(faithcheck_core_test PRIVATE ${MODULE_DIR})
