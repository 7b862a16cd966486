# vontra_version_script(<target> <PRIVATE|INTERFACE> <map>): links <target> (INTERFACE: every
# program that links it) with the linker version script <map>. The link command goes through
# the shell, which would expand a "$" of the checkout's path ("$HOME" in a folder's name) and
# link with another file or none: the script is named by its path relative to the build folder,
# where Ninja runs every link, after a copy into the build folder's exports/ when it lies
# elsewhere. Another generator links from each target's own folder and gets the absolute path.
function(vontra_version_script target scope map)
  set(_exports ${CMAKE_BINARY_DIR}/exports)
  get_filename_component(_dir ${map} DIRECTORY)
  if(_dir STREQUAL _exports)
    set(_copy ${map})
  else()
    get_filename_component(_name ${map} NAME)
    set(_copy ${_exports}/${target}-${_name})
    configure_file(${map} ${_copy} COPYONLY)
  endif()
  if(CMAKE_GENERATOR MATCHES "Ninja")
    file(RELATIVE_PATH _path ${CMAKE_BINARY_DIR} ${_copy})
  else()
    set(_path ${_copy})
  endif()
  target_link_options(${target} ${scope} "LINKER:--version-script=${_path}")
  if(scope STREQUAL "INTERFACE")
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_DEPENDS ${_copy})
  else()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_copy})
  endif()
endfunction()
