# framebox: proves an original's picture geometry (raw size, square pixels, identity orientation) from its MOV/MP4 or MXF bytes.
# The readers are a Python-free library (fuzzed on their own); the binding files bind the
# records, leases and proof entry.
add_library(framebox_core STATIC ${MODULE_DIR}/core.cpp ${MODULE_DIR}/labels.cpp ${MODULE_DIR}/mxf.cpp)
target_include_directories(framebox_core PUBLIC ${MODULE_DIR})
target_link_libraries(framebox_core PUBLIC bytesource)
target_compile_options(framebox_core PRIVATE -fvisibility=hidden)

if(NOT VONTRA_FUZZ)
  add_analysis_module(framebox vontra_ko.xml.framebox
    SOURCES ${MODULE_DIR}/module.cpp ${MODULE_DIR}/records.cpp ${MODULE_DIR}/readers.cpp
            ${MODULE_DIR}/mxf_binding.cpp ${MODULE_DIR}/entry.cpp
    LIBS framebox_core)

  vontra_add_gtest(framebox_core_test SOURCES ${MODULE_DIR}/tests/core_test.cpp LIBS framebox_core)
endif()

# Fuzz targets of the readers: libFuzzer programs in the "fuzz" preset, otherwise replays of
# seeds that the test run writes with ffmpeg (see fuzz/README.md).
set(_framebox_fuzzers mov_geometry mxf_geometry mxf_metadata)
if(VONTRA_FUZZ)
  target_compile_options(framebox_core PRIVATE -fsanitize=fuzzer-no-link)
  add_custom_target(framebox_fuzzers)
  foreach(_f IN LISTS _framebox_fuzzers)
    add_executable(framebox_${_f}_fuzz ${MODULE_DIR}/fuzz/${_f}_fuzz.cpp)
    target_link_libraries(framebox_${_f}_fuzz PRIVATE framebox_core)
    target_compile_options(framebox_${_f}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(framebox_${_f}_fuzz PRIVATE -fsanitize=fuzzer)
    add_dependencies(framebox_fuzzers framebox_${_f}_fuzz)
  endforeach()
elseif(NOT VONTRA_TSAN)  # the corpus replays run one thread: nothing for ThreadSanitizer
  foreach(_f IN LISTS _framebox_fuzzers)
    add_executable(framebox_${_f}_fuzz_replay ${MODULE_DIR}/fuzz/${_f}_fuzz.cpp
                   ${CMAKE_SOURCE_DIR}/engine-core/fuzz/replay_main.cpp)
    target_link_libraries(framebox_${_f}_fuzz_replay PRIVATE framebox_core)
    add_dependencies(cpp_tests framebox_${_f}_fuzz_replay)
  endforeach()
endif()
