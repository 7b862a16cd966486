# meshfit: clip positions from pairwise offsets (components, spanning tree, outliers, agreement).
add_analysis_module(meshfit vontra_ko.modules.corvane.meshfit
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/solver.cpp)
