# video_ipc: the video commands and the video runtime: the managed video state, the render
# thread's installation and halt, the wall view's requested rectangle and out-of-place
# tracking, and the commands' registration on the command bus.
add_library(video_ipc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ipc/ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc/view.cpp)
target_include_directories(video_ipc PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(video_ipc PUBLIC video_navigator video_render_loop engine_host platform_wall_view
  PRIVATE backend_process)

vontra_add_gtest(video_ipc_tests THREADS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc/tests/commands_test.cpp
  LIBS video_ipc)

# The wall in the program's window, driven from the page, under a private Xvfb (not under
# ThreadSanitizer: GTK and WebKit are not instrumented); also on a screen of scale 2. The
# screenshots are written to the build folder.
if(NOT VONTRA_TSAN)
  vontra_add_gtest(video_ipc_window_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc/tests/wall_window_test.cpp ${PROJECT_SOURCE_DIR}/engine-core/tests/support.cpp
    LIBS video_ipc quarn_desktop_run_testpage)
  target_include_directories(video_ipc_window_tests PRIVATE ${PROJECT_SOURCE_DIR}/engine-core/tests)
  target_compile_definitions(video_ipc_window_tests PRIVATE WALL_SHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    VONTRA_PYTHON="${Python_EXECUTABLE}" ENGINE_CORE_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}/ipc/tests")
  add_test(NAME WallInTheWindow.FromThePageAtScale2 COMMAND video_ipc_window_tests)
  set_tests_properties(WallInTheWindow.FromThePageAtScale2 PROPERTIES ENVIRONMENT GDK_SCALE=2 LABELS cpp)
endif()

# By hand: bench/video_wall/README.md gives the figures.
add_executable(bench_navigator EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/video_wall/bench_navigator.cpp)
target_link_libraries(bench_navigator PRIVATE video_ipc)
