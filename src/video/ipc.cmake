# video_ipc: the video commands and the video runtime: the managed video state, the render
# thread's installation and halt, the wall view's requested rectangle and out-of-place
# tracking, and the commands' registration on the command bus.
add_library(video_ipc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ipc/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc/view.cpp)
target_include_directories(video_ipc PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(video_ipc PUBLIC video_navigator video_render_loop engine_host platform_wall_view)

vontra_add_gtest(video_ipc_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc/tests/commands_test.cpp
  LIBS video_ipc)
