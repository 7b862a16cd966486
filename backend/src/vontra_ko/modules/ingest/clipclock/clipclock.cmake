# clipclock: proves a video clip's constant-frame-rate timing from its MOV/MP4 container.
# The container parser and proof are a Python-free library (fuzzed on their own); the build
# ships the one accepted ffprobe into <build>/bin and generates its pins from that copy: its
# own quick-starting build of FFmpeg's release (made once in VONTRA_FFPROBE_CACHE and shared by
# every configuration), or the system's copy when that cannot be built.
find_program(FFPROBE_EXECUTABLE ffprobe REQUIRED)
file(REAL_PATH ${FFPROBE_EXECUTABLE} _ffprobe_real)
execute_process(
  COMMAND ${Python_EXECUTABLE} ${MODULE_DIR}/ship_ffprobe.py --list-libraries ${_ffprobe_real}
  OUTPUT_VARIABLE _ffprobe_libraries OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _ffprobe_rc)
if(NOT _ffprobe_rc EQUAL 0)
  message(FATAL_ERROR "clipclock: cannot list the libraries of ${_ffprobe_real}")
endif()
set(VONTRA_FFPROBE_CACHE ${CMAKE_SOURCE_DIR}/build/ffprobe CACHE PATH "where the shipped ffprobe is built, once")
set(_pins_dir ${CMAKE_BINARY_DIR}/generated/clipclock)
add_custom_command(
  OUTPUT ${_pins_dir}/pins.h ${VONTRA_TOOL_DIR}/ffprobe ${VONTRA_TOOL_DIR}/licenses/ffmpeg/BUILD-INFO.txt
  COMMAND ${Python_EXECUTABLE} ${MODULE_DIR}/ship_ffprobe.py --build ${VONTRA_FFPROBE_CACHE} ${_ffprobe_real}
          ${VONTRA_TOOL_DIR} ${_pins_dir}/pins.h
  DEPENDS ${MODULE_DIR}/ship_ffprobe.py ${MODULE_DIR}/build_ffprobe.py ${_ffprobe_real} ${_ffprobe_libraries}
  COMMENT "Building and shipping ffprobe, generating its pins"
  VERBATIM)
add_custom_target(clipclock_pins DEPENDS ${_pins_dir}/pins.h)

add_library(clipclock_core STATIC ${MODULE_DIR}/core.cpp ${MODULE_DIR}/records.cpp)
target_include_directories(clipclock_core PUBLIC ${MODULE_DIR})
target_link_libraries(clipclock_core PUBLIC bytesource)
target_compile_options(clipclock_core PRIVATE -fvisibility=hidden)

if(NOT VONTRA_FUZZ)
  add_analysis_module(clipclock vontra_ko.modules.ingest.clipclock
    SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/binding.cpp ${MODULE_DIR}/container.cpp
            ${MODULE_DIR}/validate.cpp ${MODULE_DIR}/children.cpp ${MODULE_DIR}/observe.cpp
            ${MODULE_DIR}/manifest.cpp ${MODULE_DIR}/typing_names.cpp
    LIBS clipclock_core jsonline userfile)
  target_include_directories(pymod_vontra_ko_modules_ingest_clipclock PRIVATE ${_pins_dir})
  # Its file-local helpers share their names with those of children.cpp and manifest.cpp.
  set_source_files_properties(${MODULE_DIR}/observe.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  add_dependencies(pymod_vontra_ko_modules_ingest_clipclock clipclock_pins)

  vontra_add_gtest(clipclock_core_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS clipclock_core)
endif()

# The parser's fuzz target: a libFuzzer program in the "fuzz" preset, otherwise a replay of
# its seed corpus in the test run.
if(VONTRA_FUZZ)
  target_compile_options(clipclock_core PRIVATE -fsanitize=fuzzer-no-link)
  add_executable(clipclock_parse_fuzz ${MODULE_DIR}/fuzz/parse_fuzz.cpp)
  target_link_libraries(clipclock_parse_fuzz PRIVATE clipclock_core)
  target_compile_options(clipclock_parse_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(clipclock_parse_fuzz PRIVATE -fsanitize=fuzzer)
  add_custom_target(clipclock_fuzzers DEPENDS clipclock_parse_fuzz)
elseif(NOT VONTRA_TSAN)  # the corpus replays run one thread: nothing for ThreadSanitizer
  add_executable(clipclock_parse_fuzz_replay ${MODULE_DIR}/fuzz/parse_fuzz.cpp
                 ${CMAKE_SOURCE_DIR}/engine-core/fuzz/replay_main.cpp)
  target_link_libraries(clipclock_parse_fuzz_replay PRIVATE clipclock_core)
  add_test(NAME clipclock.parse_fuzz.corpus
           COMMAND clipclock_parse_fuzz_replay ${MODULE_DIR}/fuzz/corpus/parse_fuzz)
  set_tests_properties(clipclock.parse_fuzz.corpus PROPERTIES LABELS cpp)
  add_dependencies(cpp_tests clipclock_parse_fuzz_replay)
endif()
