# Dependency files Ninja can read from any checkout. Ninja 1.11 (Debian 12's) reads a name in a
# dependency file only up to a character it does not know, an apostrophe and a backquote among
# them: from a checkout whose path holds one, every header's name breaks in two, names no file,
# and every object is compiled again at every build. From such a checkout the compilers run
# through scripts/relative_depfile.py, which writes each dependency file again with the paths of
# the checkout and of the build folder relative to the build folder, where Ninja runs. A target
# takes the launcher when it is made: this file comes before the first one (cmake/Python.cmake
# includes it once the interpreter is found).
if(CMAKE_GENERATOR MATCHES "Ninja" AND CMAKE_SOURCE_DIR MATCHES "['`]")
  foreach(_lang C CXX)
    set(CMAKE_${_lang}_COMPILER_LAUNCHER ${Python_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/relative_depfile.py
        ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_${_lang}_COMPILER_LAUNCHER})
  endforeach()
endif()
