# The clip preview's player objects on GStreamer (playbin into a gtksink widget, turns with
# videoflip) and GTK 3; its tests play ffmpeg-made clips and a local HLS stream under a
# private Xvfb (left out of the ThreadSanitizer build: GTK and GStreamer are not instrumented).
pkg_check_modules(GSTREAMER REQUIRED IMPORTED_TARGET gstreamer-1.0 gtk+-3.0)
add_library(platform_player STATIC ${CMAKE_CURRENT_LIST_DIR}/gst_player.cpp)
target_include_directories(platform_player PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(platform_player PUBLIC native_player PkgConfig::GSTREAMER)
if(NOT VONTRA_TSAN)
  vontra_add_gtest(platform_player_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/gst_player_test.cpp
      ${PROJECT_SOURCE_DIR}/engine-core/tests/support.cpp
    LIBS platform_player)
  target_include_directories(platform_player_tests PRIVATE ${PROJECT_SOURCE_DIR}/engine-core/tests)
  target_compile_definitions(platform_player_tests PRIVATE
    VONTRA_PYTHON="${Python_EXECUTABLE}"
    ENGINE_CORE_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}/tests")
endif()

# By hand: bench/native_player/preview_side_by_side.py times play to first frame beside gst-launch-1.0.
add_executable(bench_preview EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/native_player/bench_preview.cpp)
target_link_libraries(bench_preview PRIVATE platform_player)
