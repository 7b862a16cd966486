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
           COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider test_house_rules.py
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/house/tests)
  set_tests_properties(pytest.house_rules PROPERTIES LABELS python ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
