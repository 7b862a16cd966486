# The venv's interpreter builds and runs every extension module; nanobind comes from that venv.
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
# The compilers' launcher for a checkout whose path Ninja's dependency files cannot hold: it needs
# the interpreter, and every target from the first one on (nanobind's runtime, below) takes it.
include(${CMAKE_CURRENT_LIST_DIR}/Depfiles.cmake)

execute_process(
  COMMAND ${Python_EXECUTABLE} -m nanobind --cmake_dir
  OUTPUT_VARIABLE _nanobind_dir OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _nanobind_rc)
if(NOT _nanobind_rc EQUAL 0)
  message(FATAL_ERROR "nanobind is not installed in ${Python_EXECUTABLE}; run scripts/bootstrap first")
endif()
list(APPEND CMAKE_PREFIX_PATH ${_nanobind_dir})
find_package(nanobind CONFIG REQUIRED)

# The importable package tree: compiled modules and the stand-in Python modules side by side.
set(VONTRA_PYTHON_TREE ${CMAKE_BINARY_DIR}/python CACHE INTERNAL "importable vontra_ko tree")
# Test-only modules (the kit's probes and example) live apart, on the tests' PYTHONPATH only.
set(VONTRA_TEST_TREE ${CMAKE_BINARY_DIR}/testpython CACHE INTERNAL "test-only extension modules")

# The tools the backend finds through QUARN_BIN_DIR, as in the bundle: the shipped ffprobe (put
# there by clipclock's build) and ffmpeg.
set(VONTRA_TOOL_DIR ${CMAKE_BINARY_DIR}/bin CACHE INTERNAL "the shipped ffprobe and its build information")

# Environment for tests that load extension modules. The backend under test finds its tools
# where the bundle's does, so the suites run the ffprobe that ships (it also starts in a
# fraction of the time of the system's, which loads some 200 shared libraries). A sanitized
# extension needs the sanitizer runtime loaded before the (uninstrumented) interpreter starts.
set(VONTRA_PYTEST_ENV "PYTHONPATH=${VONTRA_PYTHON_TREE}:${VONTRA_TEST_TREE}" "PYTHONDONTWRITEBYTECODE=1"
    "VONTRA_BUILD_DIR=${CMAKE_BINARY_DIR}" "VONTRA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "QUARN_BIN_DIR=${VONTRA_TOOL_DIR}")
if(VONTRA_SANITIZE)
  set(_asan_name libasan.so)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(_asan_name libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_asan_name}
                  OUTPUT_VARIABLE _asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_asan_rt}" OR NOT EXISTS "${_asan_rt}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${_asan_name}: install its sanitizer runtime")
  endif()
  # libstdc++ too: ASan's __cxa_throw interceptor needs the real one at start-up, and
  # the interpreter does not link it, so the first C++ exception would abort.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                  OUTPUT_VARIABLE _cxx_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(VONTRA_SANITIZER_ENV "LD_PRELOAD=${_asan_rt}:${_cxx_rt}"
      "ASAN_OPTIONS=detect_leaks=0:handle_segv=1:allow_user_segv_handler=1"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
      "VONTRA_SANITIZED=1")
  list(APPEND VONTRA_PYTEST_ENV ${VONTRA_SANITIZER_ENV})
endif()

# The code paths of another processor, for the suites that compare floating-point results
# with an oracle: numpy's dispatch above its baseline off, the C library's AVX, AVX2, FMA and
# AVX-512 variants masked, OpenBLAS's kernels of a plain SSE3 processor, and FFTW's scalar
# code (the FFT facility's switch for tests). The release configuration runs those suites on
# this processor's paths, and the ASan+UBSan configuration on the other ones (label
# other_paths): the sanitized run looks at the memory on whichever paths the libraries take,
# and this way each suite runs once in each configuration, not once more in the release one.
set(VONTRA_OTHER_PATHS_ENV
    "NPY_DISABLE_CPU_FEATURES=SSSE3 SSE41 POPCNT SSE42 AVX F16C FMA3 AVX2 AVX512F AVX512CD AVX512_KNL AVX512_KNM AVX512_SKX AVX512_CLX AVX512_CNL AVX512_ICL AVX512_SPR"
    "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX,-AVX2,-FMA,-FMA4,-AVX512F"
    "OPENBLAS_CORETYPE=Prescott"
    "VONTRA_TEST_FFT_NO_SIMD=1" "VONTRA_OTHER_PATHS=1")
if(VONTRA_SANITIZE AND NOT VONTRA_TSAN)
  set(VONTRA_OTHER_PATHS ON)
else()
  set(VONTRA_OTHER_PATHS OFF)
endif()

# vontra_other_paths(<test>): the entry <test>.other_paths, which runs <test>'s command on the
# other code paths; the command is given again after the test's name. With AFTER, it runs after
# the entry <test>, whose caches (numba's compiled code) it then finds made.
function(vontra_other_paths test)
  if(NOT VONTRA_OTHER_PATHS)
    return()
  endif()
  cmake_parse_arguments(ARG "AFTER" "WORKING_DIRECTORY" "COMMAND;ENVIRONMENT;LABELS" ${ARGN})
  add_test(NAME ${test}.other_paths COMMAND ${ARG_COMMAND} WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  set_tests_properties(${test}.other_paths PROPERTIES
    ENVIRONMENT "${ARG_ENVIRONMENT};${VONTRA_OTHER_PATHS_ENV}" LABELS "${ARG_LABELS};other_paths")
  if(ARG_AFTER)
    set_tests_properties(${test}.other_paths PROPERTIES DEPENDS ${test})
  endif()
endfunction()

# vontra_add_pytest(<name> <directory> <test files...>): one CTest entry running pytest over
# the given files of a folder (its own files only: a sub-folder is an entry of its own).
# With OTHER_PATHS, the files (or those of OTHER_PATHS_FILES: files, or pytest's node ids) run
# on the other code paths in the configuration that runs those (vontra_other_paths): all of
# them in the entry itself, or those named in <name>.other_paths and the rest in the entry.
function(vontra_add_pytest name dir)
  if(VONTRA_TSAN)
    return()  # the interpreter is not built for ThreadSanitizer
  endif()
  cmake_parse_arguments(ARG "OTHER_PATHS" "" "OTHER_PATHS_FILES" ${ARGN})
  # numba (through librosa, in the oracles) caches compiled code beside the package in the
  # venv by default; runs writing one cache at once corrupt it, so each entry has its own.
  set(_env ${VONTRA_PYTEST_ENV} "NUMBA_CACHE_DIR=${CMAKE_BINARY_DIR}/numba-cache/${name}")
  set(_files ${ARG_UNPARSED_ARGUMENTS})
  set(_labels python)
  if(ARG_OTHER_PATHS AND VONTRA_OTHER_PATHS)
    if(NOT ARG_OTHER_PATHS_FILES)
      list(APPEND _env ${VONTRA_OTHER_PATHS_ENV})
      list(APPEND _labels other_paths)
    else()
      foreach(_o IN LISTS ARG_OTHER_PATHS_FILES)
        if(_o MATCHES "::")
          list(APPEND _files --deselect ${_o})
        else()
          list(REMOVE_ITEM _files ${_o})
        endif()
      endforeach()
    endif()
  endif()
  # (with every file on the other paths, nothing is left for the entry: pytest would collect
  # the whole folder)
  set(_left ${_files})
  list(FILTER _left EXCLUDE REGEX "::|^--deselect$")
  set(_after)
  if(_left)
    add_test(NAME ${name}
             COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider ${_files}
             WORKING_DIRECTORY ${dir})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_env}" LABELS "${_labels}")
    set(_after AFTER)
  endif()
  if(ARG_OTHER_PATHS AND ARG_OTHER_PATHS_FILES)
    vontra_other_paths(${name} ${_after}
      COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider ${ARG_OTHER_PATHS_FILES}
      WORKING_DIRECTORY ${dir}
      ENVIRONMENT ${VONTRA_PYTEST_ENV} "NUMBA_CACHE_DIR=${CMAKE_BINARY_DIR}/numba-cache/${name}"
      LABELS python)
  endif()
endfunction()

# vontra_programs_pytest(<name> <test file>): a pytest file in the calling folder's tests/ that
# runs every command-line program as a user would, each found through its variable (MIXRUN,
# SOUNDVET, FRAMEVET, QUARN_KO, NOISETAG, DIALSCAN). Like the tools' suites it starts media tools
# (ffmpeg), so it runs without the sanitizer preload of vontra_add_pytest.
function(vontra_programs_pytest name file)
  vontra_add_pytest(${name} ${CMAKE_CURRENT_SOURCE_DIR}/tests ${file})
  if(NOT TEST ${name})
    return()
  endif()
  set(_programs "MIXRUN=$<TARGET_FILE:mixrun>;SOUNDVET=$<TARGET_FILE:soundvet>;FRAMEVET=$<TARGET_FILE:framevet>")
  string(APPEND _programs ";QUARN_KO=$<TARGET_FILE:quarn-ko>;NOISETAG=$<TARGET_FILE:noisetag>")
  string(APPEND _programs ";DIALSCAN=$<TARGET_FILE:dialscan>")
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${_programs}")
endfunction()

# One static nanobind runtime, linked into every extension module.
nanobind_build_library(nanobind-static)
