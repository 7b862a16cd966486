# platform_wall_view: the video wall's layer without a window (the headless layer: a pool of
# three drawables shown in order at display pace, PNG output through cairo), with its tests.
find_package(Threads REQUIRED)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
add_library(platform_wall_view STATIC ${CMAKE_CURRENT_LIST_DIR}/headless_layer.cpp)
target_include_directories(platform_wall_view PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(platform_wall_view PUBLIC platform_compositor PkgConfig::CAIRO Threads::Threads)

vontra_add_gtest(wall_view_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/headless_layer_test.cpp
  LIBS platform_wall_view)
