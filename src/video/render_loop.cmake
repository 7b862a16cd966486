# video_render_loop: the wall's render thread: its rounds (the clock, the frame each cell shows
# or pre-rolls, the decisions, the feeders it drives), painting into the wall's layer and the
# statistics it publishes, with the wake, retry and stop rules of the thread.
add_library(video_render_loop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/render_loop/step.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_loop/render_loop.cpp)
target_include_directories(video_render_loop PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(video_render_loop PUBLIC video_wall video_feeder platform_wall_view)

vontra_add_gtest(video_render_loop_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/render_loop/tests/step_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/render_loop/tests/thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/render_loop/tests/sim_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/render_loop/tests/alloc_test.cpp
  LIBS video_render_loop)
