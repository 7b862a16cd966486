# takebounds: which recorder WAV files form one recording, from broadcast-wave and iXML facts.
# The calendar arithmetic and the union-find are a Python-free library, tested on its own.
add_library(takebounds_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(takebounds_core PUBLIC ${MODULE_DIR})
target_compile_options(takebounds_core PRIVATE -fvisibility=hidden)

add_analysis_module(takebounds vontra_ko.modules.corvane.takebounds
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/prepare.cpp ${MODULE_DIR}/resolve.cpp LIBS takebounds_core)

vontra_add_gtest(takebounds_core_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS takebounds_core)
