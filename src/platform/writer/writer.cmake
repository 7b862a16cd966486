# platform_writer: the video file writer (BGRA pictures to H.264, HEVC or ProRes HQ in MP4 or
# QuickTime) on libavformat, libavcodec and libswscale, with a writer thread of its own.
add_library(platform_writer STATIC ${CMAKE_CURRENT_LIST_DIR}/writer.cpp)
target_include_directories(platform_writer PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(platform_writer PRIVATE PkgConfig::FFMPEG mediapath)
