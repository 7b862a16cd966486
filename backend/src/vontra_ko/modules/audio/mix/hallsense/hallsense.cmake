# hallsense: room measurement between the board feed and a room microphone (signature, transfer, smoothing, decay, room features).
# The numeric core is a Python-free library, tested on its own.
add_library(hallsense_core STATIC ${MODULE_DIR}/core.cpp ${PROJECT_SOURCE_DIR}/backend/native/pykit/src/parallel.cpp)
target_include_directories(hallsense_core PUBLIC ${MODULE_DIR} PRIVATE ${PROJECT_SOURCE_DIR}/backend/native/pykit/include)
target_compile_options(hallsense_core PRIVATE -fvisibility=hidden -ffp-contract=off)
target_link_libraries(hallsense_core PUBLIC vfft)

add_analysis_module(hallsense vontra_ko.modules.audio.mix.hallsense
  SOURCES ${MODULE_DIR}/module.cpp LIBS hallsense_core)

vontra_add_gtest(hallsense_core_test THREADS OTHER_PATHS
  SOURCES ${MODULE_DIR}/tests/core_test.cpp
  LIBS hallsense_core)
