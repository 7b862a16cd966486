# cropsheet: reframe motions exported as the editor's Basic Motion values and their filter fragment of NLE XML.
# The motion values are a Python-free library, tested on its own.
add_library(cropsheet_values STATIC ${MODULE_DIR}/values.cpp)
target_include_directories(cropsheet_values PUBLIC ${MODULE_DIR})
target_compile_options(cropsheet_values PRIVATE -fvisibility=hidden)

add_analysis_module(cropsheet vontra_ko.modules.export.cropsheet SOURCES ${MODULE_DIR}/module.cpp LIBS cropsheet_values)

vontra_add_gtest(cropsheet_test SOURCES ${MODULE_DIR}/tests/values_test.cpp LIBS cropsheet_values)
