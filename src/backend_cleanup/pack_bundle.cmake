# Packs the backend bundle the program installs on its first start: "quarn-backend.tar" (the
# folder "quarn-backend" with the executable "quarn-backend", its run-time folder "_internal"
# and the tools folder "ffmpeg") and "quarn-backend.tar.sha256" (the archive's SHA-256).
# Until the bundled service exists, the executable starts the Python stand-in kept in _internal.
# Inputs: STANDIN (the stand-in's main.py), PYTHON, OUT (the resource folder), FFPROBE (the
# build's shipped ffprobe).
set(_tree ${OUT}/bundle-tree)
file(REMOVE_RECURSE ${_tree})
file(MAKE_DIRECTORY ${_tree}/quarn-backend/_internal ${_tree}/quarn-backend/ffmpeg)
file(COPY ${STANDIN} DESTINATION ${_tree}/quarn-backend/_internal)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Quoted.cmake)
vontra_sh_quote(_python "${PYTHON}")
file(WRITE ${_tree}/launcher "#!/bin/sh\nexec ${_python} \"$(dirname \"$0\")/_internal/main.py\" \"$@\"\n")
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
file(WRITE ${OUT}/quarn-backend.tar.sha256 "${_digest}\n")
file(REMOVE_RECURSE ${_tree})
