# add_analysis_module(<name> <dotted.path> [TEST] SOURCES <files...> [LIBS <targets...>])
#
# Builds one CPython extension module into the package tree at its dotted path
# (vontra_ko.modules.corvane.lagseek -> <build>/python/vontra_ko/modules/corvane/lagseek*.so).
# TEST puts a test-only module into the test tree (<build>/testpython) instead, which only
# the tests put on PYTHONPATH. Modules of the product tree get a typing stub (Stubs.cmake).
# The module links the shared kit statically and exports nothing but PyInit_<name>:
# hidden visibility alone would still export std:: template instances, so a version
# script makes every other symbol local.
function(add_analysis_module name dotted)
  cmake_parse_arguments(ARG "TEST" "" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." ";" _parts "${dotted}")
  list(POP_BACK _parts _last)
  if(NOT _last STREQUAL name)
    message(FATAL_ERROR "add_analysis_module: ${dotted} does not end in ${name}")
  endif()
  list(JOIN _parts "/" _reldir)
  set(_tree ${VONTRA_PYTHON_TREE})
  if(ARG_TEST)
    set(_tree ${VONTRA_TEST_TREE})
  endif()
  string(REPLACE "." "_" _target "pymod_${dotted}")

  nanobind_add_module(${_target} NB_STATIC NOMINSIZE ${ARG_SOURCES})
  # The module's sources compile as one unit: each of them would parse nanobind's and the kit's
  # headers again, about a third of what a binding file costs. A file's types in its anonymous
  # namespace stay its own; included into the unit, the file is no longer the main file, and
  # GCC would warn that the kit's templates instantiated with them have fields of such types.
  target_compile_options(${_target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set_target_properties(${_target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${_tree}/${_reldir})
  target_link_libraries(${_target} PRIVATE pykit ${ARG_LIBS})

  set(_map ${CMAKE_BINARY_DIR}/exports/${_target}.map)
  file(WRITE ${_map}.tmp "{ global: PyInit_${name}; local: *; };\n")
  file(COPY_FILE ${_map}.tmp ${_map} ONLY_IF_DIFFERENT)
  vontra_version_script(${_target} PRIVATE ${_map})
  add_dependencies(${_target} vontra_python_tree)
  if(NOT ARG_TEST)
    vontra_register_stub(${dotted} ${_target})
  endif()
endfunction()
