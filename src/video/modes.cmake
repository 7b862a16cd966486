# video_modes: the command modes of quarn-ko (render plans and subject analysis): status lines,
# cancellation and staged publication; the analysis's decoder and detector stand-in on
# libavformat and OpenCV.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VIDEO_MODES_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc objdetect saliency videoio)

add_library(video_publish STATIC ${CMAKE_CURRENT_LIST_DIR}/publish/publish.cpp)
target_include_directories(video_publish PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(video_publish PUBLIC engine_core shown cmdline PRIVATE leftover userfile)

add_library(video_offline STATIC ${CMAKE_CURRENT_LIST_DIR}/offline/plan.cpp)
target_link_libraries(video_offline PUBLIC video_publish)

# The render engine and the render mode's entry: decoding, the compositor's export pass and the
# video file writer.
add_library(video_offline_render STATIC
  ${CMAKE_CURRENT_LIST_DIR}/offline/render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offline/cli.cpp)
target_link_libraries(video_offline_render PUBLIC video_offline video_decode platform_compositor platform_writer PRIVATE cnum)

add_library(video_framing STATIC ${CMAKE_CURRENT_LIST_DIR}/framing/framing.cpp)
target_link_libraries(video_framing PUBLIC video_publish PRIVATE cnum)

add_library(platform_subjects STATIC ${CMAKE_SOURCE_DIR}/src/platform/subjects/source.cpp)
target_link_libraries(platform_subjects PUBLIC video_framing PRIVATE platform_media PkgConfig::VIDEO_MODES_AV
  ${OpenCV_LIBS})
target_include_directories(platform_subjects SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})

add_library(video_framing_cli STATIC ${CMAKE_CURRENT_LIST_DIR}/framing/cli.cpp)
target_link_libraries(video_framing_cli PUBLIC video_framing platform_subjects)

vontra_add_gtest(video_modes_tests THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/modes_tests/harness_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modes_tests/plan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modes_tests/framing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modes_tests/render_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modes_tests/exe_run.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modes_tests/stalled_file.cpp
  LIBS video_offline video_framing_cli quarn_ko_lib cnum_testing userfile)
target_compile_definitions(video_modes_tests PRIVATE
  MODES_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/modes_tests/data"
  QUARN_KO_EXE="$<TARGET_FILE:quarn-ko>")
add_dependencies(video_modes_tests quarn-ko)
# The engine core's test helpers (temporary folders, child processes with an argument vector).
target_sources(video_modes_tests PRIVATE ${PROJECT_SOURCE_DIR}/engine-core/tests/support.cpp)
target_include_directories(video_modes_tests PRIVATE ${PROJECT_SOURCE_DIR}/engine-core/tests)
target_compile_definitions(video_modes_tests PRIVATE
  VONTRA_PYTHON="${Python_EXECUTABLE}"
  ENGINE_CORE_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}/modes_tests")

# By hand: bench/video_modes/README.md times the analysis beside a plain OpenCV loop.
add_executable(bench_analysis EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/video_modes/bench_analysis.cpp)
target_link_libraries(bench_analysis PRIVATE platform_subjects ${OpenCV_LIBS})
target_include_directories(bench_analysis SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})

# By hand: bench/offline_video/render_side_by_side.py times a render beside the same ffmpeg graph.
add_executable(bench_offline_video EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/offline_video/bench_render.cpp)
target_link_libraries(bench_offline_video PRIVATE video_offline_render)
