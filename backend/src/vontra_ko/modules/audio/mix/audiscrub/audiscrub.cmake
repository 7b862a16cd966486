# audiscrub: crowd-microphone cleaning (feed delay, echo canceller, band gains, post-filter, removal measurement, the one-call cleaner with its verdict).
# The numeric core is a Python-free library over the FFT interface and Eigen, tested on its own.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
add_library(audiscrub_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(audiscrub_core PUBLIC ${MODULE_DIR}
  PRIVATE ${PROJECT_SOURCE_DIR}/backend/native/pykit/include)
target_compile_options(audiscrub_core PRIVATE -fvisibility=hidden -ffp-contract=off $<$<NOT:$<CONFIG:Debug>>:-O3>)
target_link_libraries(audiscrub_core PUBLIC vfft PRIVATE Eigen3::Eigen)

add_analysis_module(audiscrub vontra_ko.modules.audio.mix.audiscrub
  SOURCES ${MODULE_DIR}/module.cpp LIBS audiscrub_core)

vontra_add_gtest(audiscrub_test OTHER_PATHS SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS audiscrub_core)
