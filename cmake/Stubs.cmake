# Typing stubs of the system's modules, generated at build time with nanobind's stub
# generator and written beside each module in the package tree
# (<build>/python/vontra_ko/modules/corvane/lagseek.pyi), with the package's py.typed marker.
#
# Each module's committed reference stub lives in its folder (lagseek/lagseek.pyi.ref); the
# test backend/tests/build/test_stubs.py fails, with the diff, when a generated stub differs
# from its reference. `cmake --build --preset release --target update_stubs` copies the
# generated stubs over the references.
#
# A module imports the service layer and other modules at init, so every stub waits for
# every module. The ThreadSanitizer and fuzz configurations build no stubs: their modules
# cannot be imported by the uninstrumented interpreter.

# Called by add_analysis_module for each module of the product tree.
function(vontra_register_stub dotted target)
  set_property(GLOBAL APPEND PROPERTY VONTRA_STUB_MODULES ${dotted})
  set_property(GLOBAL APPEND PROPERTY VONTRA_STUB_TARGETS ${target})
endfunction()

# Called once, after every module is declared.
function(vontra_add_stubs)
  if(VONTRA_TSAN OR VONTRA_FUZZ)
    return()
  endif()
  get_property(_modules GLOBAL PROPERTY VONTRA_STUB_MODULES)
  get_property(_targets GLOBAL PROPERTY VONTRA_STUB_TARGETS)
  file(TOUCH ${VONTRA_PYTHON_TREE}/vontra_ko/py.typed)

  # Records and vocabularies, which the kit makes as Python objects, reach the generator
  # as pattern files written from the modules themselves.
  set(_script ${PROJECT_SOURCE_DIR}/cmake/stub_patterns.py)
  set(_pattern_dir ${CMAKE_BINARY_DIR}/stub_patterns)
  set(_pattern_files "")
  foreach(_dotted IN LISTS _modules)
    list(APPEND _pattern_files ${_pattern_dir}/${_dotted}.patterns)
  endforeach()
  add_custom_command(
    OUTPUT ${_pattern_files}
    COMMAND ${CMAKE_COMMAND} -E env ${VONTRA_PYTEST_ENV}
            ${Python_EXECUTABLE} ${_script} ${VONTRA_PYTHON_TREE} ${_pattern_dir} ${_modules}
    DEPENDS ${_targets} ${_script}
    COMMENT "Stub patterns of the records and vocabularies"
    VERBATIM)
  add_custom_target(stub_patterns DEPENDS ${_pattern_files})

  set(_stubgen ${NB_DIR}/stubgen.py)
  set(_copies "")
  foreach(_dotted IN LISTS _modules)
    string(REPLACE "." "/" _path ${_dotted})
    get_filename_component(_name ${_path} NAME)
    set(_stub ${VONTRA_PYTHON_TREE}/${_path}.pyi)
    string(REPLACE "." "_" _target "stub_${_dotted}")
    # nanobind's generator, run in the tests' environment: under the sanitizers that preloads
    # the compiler's runtime, which nanobind_add_stub finds for GCC only.
    add_custom_command(
      OUTPUT ${_stub}
      COMMAND ${CMAKE_COMMAND} -E env ${VONTRA_PYTEST_ENV}
              ${Python_EXECUTABLE} ${_stubgen} -q -i ${VONTRA_PYTHON_TREE}
              -p ${_pattern_dir}/${_dotted}.patterns -m ${_dotted} -o ${_stub}
      DEPENDS ${_targets} ${_stubgen} ${_pattern_dir}/${_dotted}.patterns
      VERBATIM)
    add_custom_target(${_target} ALL DEPENDS ${_stub})
    add_dependencies(${_target} stub_patterns)
    list(APPEND _copies COMMAND ${CMAKE_COMMAND} -E copy_if_different
         ${_stub} ${PROJECT_SOURCE_DIR}/backend/src/${_path}/${_name}.pyi.ref)
    list(APPEND _stub_targets ${_target})
  endforeach()
  add_custom_target(update_stubs ${_copies}
    COMMENT "Reference stubs updated from the generated ones" VERBATIM)
  add_dependencies(update_stubs ${_stub_targets})
endfunction()
