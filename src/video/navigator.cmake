# video_navigator: the reframe navigator: its request, reply and event documents, the lease
# controller and dispatch, the attachment to the wall's render thread, its events and the
# hand-off of what the overlay shows to painting.
add_library(video_navigator STATIC
  ${CMAKE_CURRENT_LIST_DIR}/navigator/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/navigator/runtime.cpp)
target_include_directories(video_navigator PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(video_navigator PUBLIC video_wall)

vontra_add_gtest(video_navigator_tests THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/navigator/tests/protocol_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/navigator/tests/runtime_test.cpp
  LIBS video_navigator)
