# faithcheck: placement gates (coverage, device clock, creation-time prior, same-device overlap), clip time probing, the gate driver.
add_analysis_module(faithcheck vontra_ko.modules.corvane.faithcheck
  SOURCES ${MODULE_DIR}/module.cpp
          ${MODULE_DIR}/common.cpp
          ${MODULE_DIR}/gates.cpp
          ${MODULE_DIR}/probe.cpp
          ${MODULE_DIR}/driver.cpp)

vontra_add_gtest(faithcheck_core_test
  SOURCES ${MODULE_DIR}/tests/core_test.cpp)
target_include_directories(faithcheck_core_test PRIVATE ${MODULE_DIR})
