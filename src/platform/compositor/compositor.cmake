# platform_compositor: the video wall's compositor on the CPU (the cells of a layout into a
# BGRA8 picture, and the export pass), with its tests.
add_library(platform_compositor STATIC ${CMAKE_CURRENT_LIST_DIR}/cpu_renderer.cpp)
target_include_directories(platform_compositor PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(platform_compositor PUBLIC video_wall)

vontra_add_gtest(compositor_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cpu_renderer_test.cpp
  LIBS platform_compositor)
