# video_wall: what the video wall shows: the video timeline adopted from the engine timeline,
# the program zoom and playback settings, the wall layout, cube LUTs and their cache, and the
# reframe mapping; each in a process-wide snapshot cell the render thread reads.
add_library(video_wall STATIC
  ${CMAKE_CURRENT_LIST_DIR}/wake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lut.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reframe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/visual.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render/shaders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render/holes.cpp)
target_include_directories(video_wall PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(video_wall PUBLIC engine_core native_host video_publish PRIVATE shown)

# Oracles run in the project's Python (scipy, struct) at test time.
vontra_add_gtest(video_wall_tests THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/timeline_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/lut_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/reframe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/wire_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/stats_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/render_kernels_test.cpp
    ${PROJECT_SOURCE_DIR}/engine-core/tests/support.cpp
  LIBS video_wall)
# The engine core's test helpers (temporary folders, child processes with an argument vector);
# its script folder is ours.
target_include_directories(video_wall_tests PRIVATE ${PROJECT_SOURCE_DIR}/engine-core/tests)
target_compile_definitions(video_wall_tests PRIVATE
  VONTRA_PYTHON="${Python_EXECUTABLE}"
  ENGINE_CORE_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}/tests")

# By hand: bench/video_wall/side_by_side.py times it beside a Python transcription.
add_executable(bench_video_wall EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/video_wall/bench_video_wall.cpp)
target_link_libraries(bench_video_wall PRIVATE video_wall)
