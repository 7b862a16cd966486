# The house rules the compiler keeps: cmake/house/rules.h, included first into every C and C++ file of
# the project's own targets (those made after this point: the nanobind runtime is not ours), makes
# a call that goes around its piece a compile error. A piece opts out of its own rule on its
# target (vontra_house_piece); the test, benchmark and fuzz programs stand outside the rules
# (vontra_house_outsiders, once every target is made).
set(VONTRA_HOUSE_RULES ${CMAKE_CURRENT_LIST_DIR}/house/rules.h)
# One argument, the option joined to its file (GCC and clang both read `-include<file>`): CMake
# quotes it whole for the shell, where a SHELL: group would be split again at a space or an
# apostrophe of the checkout's path.
# (C files too: rules.h holds the C twin of the refused names.)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-include${VONTRA_HOUSE_RULES}>")

# The house's matcher (house/matcher.cpp): a plugin of clang that runs scripts/lint's C++ queries
# while a unit compiles and writes what they match beside its object, so that the lint reads those
# matches rather than parsing the unit again. A configuration compiled by clang 14 runs it when
# VONTRA_HOUSE_MATCHER is on (the asan preset); the plugin is built by that compiler, for it.
option(VONTRA_HOUSE_MATCHER "Match scripts/lint's C++ rules while compiling (clang 14)" OFF)
if(VONTRA_HOUSE_MATCHER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_CXX_COMPILER_VERSION MATCHES "^14\\.")
    message(FATAL_ERROR "VONTRA_HOUSE_MATCHER needs clang 14 as the compiler (the asan preset's)")
  endif()
  find_program(VONTRA_LLVM_CONFIG llvm-config-14 REQUIRED)
  execute_process(COMMAND ${VONTRA_LLVM_CONFIG} --includedir --libdir OUTPUT_VARIABLE _llvm
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" _llvm "${_llvm}")
  list(GET _llvm 0 _llvm_include)
  list(GET _llvm 1 _llvm_lib)
  if(NOT EXISTS ${_llvm_include}/clang/ASTMatchers/Dynamic/Parser.h)
    message(FATAL_ERROR "VONTRA_HOUSE_MATCHER needs clang's headers (Debian: libclang-14-dev)")
  endif()
  set(_matcher_source ${CMAKE_CURRENT_LIST_DIR}/house/matcher.cpp)
  set(VONTRA_HOUSE_MATCHER_PLUGIN ${CMAKE_BINARY_DIR}/house/house_matcher.so)
  add_custom_command(
    OUTPUT ${VONTRA_HOUSE_MATCHER_PLUGIN}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -O2 -shared -fPIC -Wall -Wextra -Werror -isystem ${_llvm_include}
            ${_matcher_source} -o ${VONTRA_HOUSE_MATCHER_PLUGIN} -L${_llvm_lib} -lclang-cpp -lLLVM-14
    DEPENDS ${_matcher_source}
    COMMENT "Building the house's matcher"
    VERBATIM)
  add_custom_target(house_matcher DEPENDS ${VONTRA_HOUSE_MATCHER_PLUGIN})
  # The queries and their key, from the lint itself: a change to either makes every unit again.
  file(REAL_PATH ${CMAKE_SOURCE_DIR} _checkout)
  execute_process(COMMAND ${Python_EXECUTABLE} -m lintkit.cpp_rules matcher ${CMAKE_BINARY_DIR}/house/queries.txt
                          ${_checkout}
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/scripts OUTPUT_VARIABLE _matcher_flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_matcher_source}
               ${CMAKE_SOURCE_DIR}/scripts/lintkit/cpp_rules.py)
  string(REPLACE "\n" ";" _matcher_flags "${_matcher_flags}")
  foreach(_flag IN ITEMS "-fplugin=${VONTRA_HOUSE_MATCHER_PLUGIN}" ${_matcher_flags})
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${_flag}>")
  endforeach()
endif()

# vontra_house_piece(<target> <rule>...): the target is the piece that owns each rule named:
# FILE_WRITES, COMMAND_LINE, NUMBER_TEXT, MEDIA_OPEN, SWEEPS.
function(vontra_house_piece target)
  foreach(_rule IN LISTS ARGN)
    target_compile_definitions(${target} PRIVATE VONTRA_OWNS_${_rule})
  endforeach()
endfunction()

# Every target under `dir` whose sources all lie in a folder of tests, fuzz targets, benchmarks
# or examples, and the build's own tools listed in `ARGN`, stands outside the rules.
function(vontra_house_outsiders dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    vontra_house_outsiders(${_sub} ${ARGN})
  endforeach()
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    if(VONTRA_HOUSE_MATCHER)
      # (its compiles load the matcher, which must be built first)
      add_dependencies(${_t} house_matcher)
    endif()
    get_target_property(_sources ${_t} SOURCES)
    get_target_property(_src_dir ${_t} SOURCE_DIR)
    set(_outside ON)
    if(NOT _t IN_LIST ARGN)
      foreach(_s IN LISTS _sources)
        if(_s MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${_src_dir} NORMALIZE OUTPUT_VARIABLE _abs)
        if(NOT _abs MATCHES "/(tests|modes_tests|fuzz|bench|example)/")
          set(_outside OFF)
          break()
        endif()
      endforeach()
    endif()
    if(_outside)
      target_compile_definitions(${_t} PRIVATE VONTRA_OUTSIDE_THE_HOUSE_RULES)
    endif()
  endforeach()
endfunction()

# Each rule's ways around it, refused by both compilers or found by scripts/lint, and the
# legitimate code beside them (once: the release configuration).
if(NOT VONTRA_SANITIZE AND NOT VONTRA_TSAN)
  add_test(NAME pytest.house_rules
           COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider test_house_rules.py -k "not compiler_wrote"
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/house/tests)
  set_tests_properties(pytest.house_rules PROPERTIES LABELS python ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
# What the house's matcher writes, read by the lint, where the matcher is built.
if(VONTRA_HOUSE_MATCHER)
  add_test(NAME pytest.house_rules.matcher
           COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider test_house_rules.py -k compiler_wrote
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/house/tests)
  set_tests_properties(pytest.house_rules.matcher PROPERTIES LABELS python
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;VONTRA_HOUSE_MATCHER_PLUGIN=${VONTRA_HOUSE_MATCHER_PLUGIN}")
endif()
