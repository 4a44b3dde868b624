# The executable's Windows resources, compiled with windres: the logo as one
# 256x256 PNG icon image (the page's own art), the version block from the
# Version setting, and the application manifest.
find_program(TARN_ICOTOOL icotool REQUIRED)

function(tarn_add_resources target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/resources)
  set(png ${PROJECT_SOURCE_DIR}/src/ui/web/assets/tarn-logo.png)
  set(TARN_ICON_FILE ${dir}/tarn-logo.ico)
  set(TARN_MANIFEST_FILE ${dir}/tarn-launcher.manifest)
  string(REPLACE "," "." TARN_VERSION_DOTTED "${TARN_VERSION_COMMAS}")
  # --raw keeps the PNG as it is inside the icon file (the Vista form).
  add_custom_command(
    OUTPUT ${TARN_ICON_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${TARN_ICOTOOL} -c --raw=${png} -o ${TARN_ICON_FILE}
    DEPENDS ${png}
    VERBATIM)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/win32/tarn-launcher.manifest.in ${TARN_MANIFEST_FILE} @ONLY)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/win32/tarn-launcher.rc.in ${dir}/tarn-launcher.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/tarn-launcher.rc ${TARN_ICON_FILE})
  set_source_files_properties(${dir}/tarn-launcher.rc PROPERTIES
    OBJECT_DEPENDS "${TARN_ICON_FILE};${TARN_MANIFEST_FILE}")
endfunction()
