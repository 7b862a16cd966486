cmake_policy(SET CMP0009 NEW)
# Packs the backend bundle the program installs on its first start: "quarn-backend.tar" (the
# folder "quarn-backend" with the executable "quarn-backend", its run-time folder "_internal"
# and the tools folder "ffmpeg"), "quarn-backend.tar.sha256" (the archive's SHA-256) and
# "quarn-backend.tree.sha256" (the digest of the files it unpacks to, which every start compares
# the installation in place with: one line per entry in byte order of its path, "d <path>",
# "f <path> <SHA-256>" or "l <path> <target>", and the SHA-256 of those lines).
# Until the bundled service exists, the executable starts the Python stand-in kept in _internal.
# Inputs: STANDIN (the stand-in's main.py), PYTHON, OUT (the resource folder), FFPROBE (the
# build's shipped ffprobe).
set(_tree ${OUT}/bundle-tree)
file(REMOVE_RECURSE ${_tree})
file(MAKE_DIRECTORY ${_tree}/quarn-backend/_internal ${_tree}/quarn-backend/ffmpeg)
file(COPY ${STANDIN} DESTINATION ${_tree}/quarn-backend/_internal)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Quoted.cmake)
vontra_sh_quote(_python "${PYTHON}")
# The launcher names every program by its path and runs Python isolated (-I): no PYTHON* variable,
# user site folder or working folder puts another program inside it. Its own folder comes from the
# path it was started by, which the window gives in full.
file(WRITE ${_tree}/launcher "#!/bin/sh\ncase \"$0\" in */*) ;; *) exit 127 ;; esac\nexec ${_python} -I \"\${0%/*}/_internal/main.py\" \"$@\"\n")
file(COPY ${_tree}/launcher DESTINATION ${_tree}/quarn-backend
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME ${_tree}/quarn-backend/launcher ${_tree}/quarn-backend/quarn-backend)
# The tools the backend finds through QUARN_BIN_DIR: the build's shipped ffprobe (its build
# information lies beside the file the link leads to) and the system's ffmpeg, where there is one.
file(CREATE_LINK ${FFPROBE} ${_tree}/quarn-backend/ffmpeg/ffprobe SYMBOLIC)
find_program(_path_ffmpeg ffmpeg NO_CACHE)
if(_path_ffmpeg)
  file(CREATE_LINK ${_path_ffmpeg} ${_tree}/quarn-backend/ffmpeg/ffmpeg SYMBOLIC)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}/quarn-backend.tar.part quarn-backend
                WORKING_DIRECTORY ${_tree} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot pack the backend bundle")
endif()
file(RENAME ${OUT}/quarn-backend.tar.part ${OUT}/quarn-backend.tar)
file(SHA256 ${OUT}/quarn-backend.tar _digest)
file(GLOB_RECURSE _entries LIST_DIRECTORIES true RELATIVE ${_tree} ${_tree}/quarn-backend/*)
list(APPEND _entries quarn-backend)
list(SORT _entries)
set(_lines "")
foreach(_entry IN LISTS _entries)
  if(IS_SYMLINK ${_tree}/${_entry})
    file(READ_SYMLINK ${_tree}/${_entry} _target)
    string(APPEND _lines "l ${_entry} ${_target}\n")
  elseif(IS_DIRECTORY ${_tree}/${_entry})
    string(APPEND _lines "d ${_entry}\n")
  else()
    file(SHA256 ${_tree}/${_entry} _sum)
    string(APPEND _lines "f ${_entry} ${_sum}\n")
  endif()
endforeach()
string(SHA256 _tree_digest "${_lines}")
file(WRITE ${OUT}/quarn-backend.tree.sha256 "${_tree_digest}\n")
file(WRITE ${OUT}/quarn-backend.tar.sha256 "${_digest}\n")
file(REMOVE_RECURSE ${_tree})
