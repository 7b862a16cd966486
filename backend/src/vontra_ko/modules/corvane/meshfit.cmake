add_analysis_module(meshfit vontra_ko.modules.corvane.meshfit
  SOURCES ${MODULE_DIR}/meshfit.cpp ${MODULE_DIR}/meshfit_solver.cpp)
