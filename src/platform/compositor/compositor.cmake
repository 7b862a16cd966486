# platform_compositor: the video wall's compositor on the CPU (the cells of a layout into a
# BGRA8 picture, and the export pass), with its tests.
add_library(platform_compositor STATIC ${CMAKE_CURRENT_LIST_DIR}/cpu_renderer.cpp ${CMAKE_CURRENT_LIST_DIR}/rows.cpp)
target_include_directories(platform_compositor PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(platform_compositor PUBLIC video_wall platform_media)
# GCC 12's AVX-512 intrinsics start from an undefined vector and warn about it where inlined.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/rows.cpp PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)

# Fixtures come from ffmpeg at test time, run through the engine core's test helpers.
vontra_add_gtest(compositor_tests THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/cpu_renderer_test.cpp
    ${PROJECT_SOURCE_DIR}/engine-core/tests/support.cpp
  LIBS platform_compositor)
target_include_directories(compositor_tests PRIVATE ${PROJECT_SOURCE_DIR}/engine-core/tests)
target_compile_definitions(compositor_tests PRIVATE
  VONTRA_PYTHON="${Python_EXECUTABLE}"
  ENGINE_CORE_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}/tests")

# By hand: bench/video_wall/compositor_side_by_side.py times it beside ffmpeg.
add_executable(bench_compositor EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/video_wall/bench_compositor.cpp)
target_link_libraries(bench_compositor PRIVATE platform_compositor)
