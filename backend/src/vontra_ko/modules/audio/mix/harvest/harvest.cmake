# harvest: crowd moments from sound-class scores and crowd windows from levels, the clips and media times that hold them, audition frames, audio selections, plans and durations, sample-exact ffmpeg cuts, the audition cache and crowd samples cleaned against the board feed.
# The detectors and the block-wise level scan are a Python-free library, tested on their own.
add_library(harvest_core STATIC ${MODULE_DIR}/core.cpp)
target_include_directories(harvest_core PUBLIC ${MODULE_DIR} PRIVATE ${PROJECT_SOURCE_DIR}/backend/native/pykit/include)
target_link_libraries(harvest_core PUBLIC dsp)

add_analysis_module(harvest vontra_ko.modules.audio.mix.harvest
  SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/clips.cpp ${MODULE_DIR}/samples.cpp LIBS harvest_core)
# Its file-local helpers share their names with those of clips.cpp.
set_source_files_properties(${MODULE_DIR}/samples.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

vontra_add_gtest(harvest_core_test OTHER_PATHS
  SOURCES ${MODULE_DIR}/tests/core_test.cpp
  LIBS harvest_core)
