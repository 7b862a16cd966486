# platform_wall_view: the video wall's layer (a pool of three drawables shown in order at display
# pace) without a window (the headless layer, PNG output through cairo, and the headless host
# with its virtual page) and in a GTK window (a widget laid over the page's web view, with the
# host that attaches, moves, hides and detaches it), with their tests.
find_package(Threads REQUIRED)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
add_library(platform_wall_view STATIC
  ${CMAKE_CURRENT_LIST_DIR}/wall_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/headless_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/headless_view_host.cpp)
target_include_directories(platform_wall_view PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(platform_wall_view PUBLIC platform_compositor PkgConfig::CAIRO Threads::Threads)

vontra_add_gtest(wall_view_tests THREADS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/headless_layer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/headless_view_host_test.cpp
  LIBS platform_wall_view)

pkg_check_modules(WALL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_library(platform_wall_view_gtk STATIC ${CMAKE_CURRENT_LIST_DIR}/gtk_wall_view.cpp)
target_link_libraries(platform_wall_view_gtk PUBLIC platform_wall_view PkgConfig::WALL_GTK)

# The GTK wall in a real window with a web page under a private Xvfb (left out of the
# ThreadSanitizer build: GTK and WebKit are not instrumented). The screenshot it takes is
# written to the build folder.
if(NOT VONTRA_TSAN)
  vontra_add_gtest(wall_view_gtk_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/gtk_wall_view_test.cpp ${PROJECT_SOURCE_DIR}/engine-core/tests/support.cpp
    LIBS platform_wall_view_gtk)
  target_include_directories(wall_view_gtk_tests PRIVATE ${PROJECT_SOURCE_DIR}/engine-core/tests)
  target_compile_definitions(wall_view_gtk_tests PRIVATE WALL_SHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    VONTRA_PYTHON="${Python_EXECUTABLE}" ENGINE_CORE_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}/tests")
  # The backing scale again on a screen of scale 2.
  add_test(NAME GtkWall.BackingScaleAtScale2 COMMAND wall_view_gtk_tests --gtest_filter=GtkWall.BackingScale)
  set_tests_properties(GtkWall.BackingScaleAtScale2 PROPERTIES ENVIRONMENT GDK_SCALE=2 LABELS cpp)
endif()
