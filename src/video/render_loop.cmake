# video_render_loop: the wall's render thread: its rounds (the clock, the frame each cell shows
# or pre-rolls, the decisions, the feeders it drives), painting into the wall's layer and the
# statistics it publishes, with the wake, retry and stop rules of the thread.
add_library(video_render_loop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/render_loop/step.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_loop/render_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_loop/traced_source.cpp)
target_include_directories(video_render_loop PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(video_render_loop PUBLIC video_wall video_feeder video_navigator platform_wall_view PRIVATE cnum shown)

vontra_add_gtest(video_render_loop_tests THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/render_loop/tests/step_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/render_loop/tests/thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/render_loop/tests/sim_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/render_loop/tests/alloc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/render_loop/tests/media_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/render_loop/tests/traced_source_test.cpp
    ${PROJECT_SOURCE_DIR}/engine-core/tests/support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/video_support.cpp
  LIBS video_render_loop cnum_testing)
# The engine core's test helpers (temporary folders, ffmpeg with an argument vector) and the video
# tests' (with the ThreadSanitizer suppressions for FFmpeg's own threads); the wall's picture at a
# locate is written to the build folder.
target_include_directories(video_render_loop_tests PRIVATE ${PROJECT_SOURCE_DIR}/engine-core/tests)
target_compile_definitions(video_render_loop_tests PRIVATE WALL_SHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}"
  VONTRA_PYTHON="${Python_EXECUTABLE}" ENGINE_CORE_TEST_DIR="${PROJECT_SOURCE_DIR}/engine-core/tests")

# By hand: bench/video_wall/README.md gives the figures.
add_executable(bench_render_loop EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/video_wall/bench_render_loop.cpp)
target_link_libraries(bench_render_loop PRIVATE video_render_loop)
