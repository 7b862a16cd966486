# crudepolish: raw refinement: each accepted or reviewed clip's head re-aligned on decoded audio inside a covering recording.
# The correlation and the NCC are a Python-free library, tested on their own.
add_library(crudepolish_core STATIC ${MODULE_DIR}/polish.cpp)
target_include_directories(crudepolish_core PUBLIC ${MODULE_DIR})
target_compile_options(crudepolish_core PRIVATE -fvisibility=hidden -ffp-contract=off)
target_link_libraries(crudepolish_core PUBLIC vfft lagseek_core)

add_analysis_module(crudepolish vontra_ko.modules.corvane.crudepolish
  SOURCES ${MODULE_DIR}/module.cpp LIBS crudepolish_core)

vontra_add_gtest(crudepolish_core_test
  SOURCES ${MODULE_DIR}/tests/polish_test.cpp LIBS crudepolish_core)
