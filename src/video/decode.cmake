# video_decode: camera video decoding (the ffmpeg remux path: programs and pipes, probing and
# the keyframe grid, the MPEG-TS reader, the decoder with its display-order queue, the demux
# source) and the frame ring between a feeder and the render thread. Linked by the desktop
# program and framevet.
find_package(nlohmann_json REQUIRED)

add_library(video_decode STATIC
  ${CMAKE_CURRENT_LIST_DIR}/types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ffmpeg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/demux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/choice.cpp)
target_include_directories(video_decode PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(video_decode PUBLIC platform_media engine_core PRIVATE nlohmann_json::nlohmann_json cnum shown)

# Tests make their clips with ffmpeg in temporary folders; fake ffmpeg/ffprobe programs are
# shell scripts there too.
vontra_add_gtest(video_decode_tests THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/video_support.cpp
    ${CMAKE_SOURCE_DIR}/engine-core/tests/support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/types_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ffmpeg_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/transport_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/decoder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/demux_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ring_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/reader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/keyframe_seek_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/choice_test.cpp
  LIBS video_decode cnum_testing quoted)
# The engine core's test helpers (temporary folders, child processes with an argument vector).
target_include_directories(video_decode_tests PRIVATE ${CMAKE_SOURCE_DIR}/engine-core/tests)
target_compile_definitions(video_decode_tests PRIVATE VONTRA_PYTHON="${Python_EXECUTABLE}"
  ENGINE_CORE_TEST_DIR="${CMAKE_SOURCE_DIR}/engine-core/tests")

# The fuzz target of the MPEG-TS reader and the Annex B splitter: a libFuzzer program with the
# "fuzz" preset (video_fuzzers), otherwise a replay of its seeds in the test run.
if(VONTRA_FUZZ)
  target_compile_options(video_decode PRIVATE -fsanitize=fuzzer-no-link)
  add_executable(transport_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/transport_fuzz.cpp)
  target_link_libraries(transport_fuzz PRIVATE video_decode)
  target_compile_options(transport_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(transport_fuzz PRIVATE -fsanitize=fuzzer)
  add_custom_target(video_fuzzers DEPENDS transport_fuzz)
elseif(NOT VONTRA_TSAN)  # the corpus replays run one thread: nothing for ThreadSanitizer
  add_executable(transport_fuzz_replay ${CMAKE_CURRENT_LIST_DIR}/fuzz/transport_fuzz.cpp ${CMAKE_SOURCE_DIR}/engine-core/fuzz/replay_main.cpp)
  target_link_libraries(transport_fuzz_replay PRIVATE video_decode)
  add_test(NAME video.transport_fuzz.corpus
           COMMAND transport_fuzz_replay ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/transport_fuzz)
  set_tests_properties(video.transport_fuzz.corpus PROPERTIES LABELS cpp)
  add_dependencies(cpp_tests transport_fuzz_replay)
endif()

# Benchmark beside ffmpeg, run by hand (bench/video/).
add_executable(bench_demux EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/video/bench_demux.cpp)
target_link_libraries(bench_demux PRIVATE video_decode)

# video_feeder: the camera feeders (worker threads keeping each camera's frame ring filled),
# their learned locate costs, proxy sidecars and drawing transforms. Linked by the desktop
# program.
add_library(video_feeder STATIC ${CMAKE_CURRENT_LIST_DIR}/feeder.cpp)
target_link_libraries(video_feeder PUBLIC video_decode video_wall engine_host PRIVATE shown)

vontra_add_gtest(video_feeder_tests THREADS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/video_support.cpp
    ${CMAKE_SOURCE_DIR}/engine-core/tests/support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/feeder_test.cpp
  LIBS video_feeder)
target_include_directories(video_feeder_tests PRIVATE ${CMAKE_SOURCE_DIR}/engine-core/tests)
target_compile_definitions(video_feeder_tests PRIVATE VONTRA_PYTHON="${Python_EXECUTABLE}"
  ENGINE_CORE_TEST_DIR="${CMAKE_SOURCE_DIR}/engine-core/tests")
add_executable(bench_reader EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/video/bench_reader.cpp)
target_link_libraries(bench_reader PRIVATE video_decode)
