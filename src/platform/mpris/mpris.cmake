# MPRIS 2 player on the session bus over GDBus: the system's Now Playing controls (media keys)
# of the desktop program; its tests run on a private dbus-daemon.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(platform_mpris STATIC ${CMAKE_CURRENT_LIST_DIR}/mpris.cpp)
target_include_directories(platform_mpris PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(platform_mpris PUBLIC PkgConfig::GIO)
vontra_add_gtest(platform_mpris_tests THREADS SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mpris_test.cpp LIBS platform_mpris)
