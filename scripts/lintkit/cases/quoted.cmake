# Scripts, templates and custom commands with values as they stand, and through the quoters.
add_custom_command(OUTPUT o COMMAND ${CMAKE_COMMAND} -DX=${CMAKE_SOURCE_DIR} -P x.cmake)  # finds: quoted
add_custom_target(ui ALL
  COMMAND sh -c "cd ${CMAKE_SOURCE_DIR}/ui && npm run build"  # finds: quoted
  VERBATIM)
file(WRITE ${out}/launcher "#!/bin/sh\nexec '${PYTHON}' \"$@\"\n")  # finds: quoted
set(_line "exec ${PYTHON} \"$@\"")  # finds: quoted
string(APPEND _launcher "#!/bin/sh\n")
string(APPEND _launcher "${_line}\n")
file(WRITE ${out}/run "${_launcher}")
file(WRITE ${out}/prepare.sh "cd ${CMAKE_SOURCE_DIR}/ui\nnpm ci\n")  # finds: quoted
configure_file(launcher.sh.in ${out}/launcher @ONLY)  # finds: quoted
configure_file(app.desktop.in ${out}/app.desktop)  # finds: quoted
execute_process(COMMAND bash -ec "ls ${CMAKE_BINARY_DIR}")  # finds: quoted
execute_process(COMMAND bash -e -o pipefail -c "ls ${CMAKE_BINARY_DIR}")  # finds: quoted
file(CONFIGURE OUTPUT ${out}/run CONTENT "#!/bin/sh\nexec @PYTHON@ \"$@\"\n" @ONLY)  # finds: quoted
file(GENERATE OUTPUT ${out}/gen CONTENT "#!/bin/sh\nexec $<TARGET_FILE:quarn-ko> \"$@\"\n")  # finds: quoted

# Legitimate: VERBATIM, a constant sh -c script handed its values, quoted values, no script.
add_custom_command(OUTPUT o COMMAND ${CMAKE_COMMAND} -DX=${CMAKE_SOURCE_DIR} -P x.cmake VERBATIM)
add_custom_target(ui2 ALL
  COMMAND sh -c "cd \"$1\" && npm run build" sh ${CMAKE_SOURCE_DIR}/ui
  VERBATIM)
vontra_sh_quote(_python "${PYTHON}")
file(WRITE ${out}/launcher "#!/bin/sh\nexec ${_python} \"$@\"\n")
file(WRITE ${out}/version.txt "${VERSION}\n")
file(WRITE ${out}/mail.sh "#!/bin/sh\nexec mail vontra@example@org\n")
configure_file(launcher.sh.in ${out}/launcher.in COPYONLY)
configure_file(quoted_launcher.sh.in ${out}/launcher2 @ONLY)
execute_process(COMMAND ${PYTHON} -c "import sys; print(sys.version)")
set(text [=[
#!/bin/sh
exec "${HOME}/bin/tool" "$@"
]=])
file(WRITE ${out}/tool "${text}")
file(WRITE ${out}/tool2 "#!/bin/sh\nexec \"\${HOME}/bin/tool\" \"$@\"\n")
