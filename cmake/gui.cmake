# The desktop app: window shell glue, the embedded front end and the executable.
pkg_check_modules(GUI REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 gio-2.0 x11)

# Front end: Vite builds into this build's own folder (several build folders may
# share one source tree); every file in it is embedded as a GResource.
file(GLOB_RECURSE frontend_inputs CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/frontend/src/*
  ${CMAKE_SOURCE_DIR}/frontend/public/*
  ${CMAKE_SOURCE_DIR}/frontend/index.html
  ${CMAKE_SOURCE_DIR}/frontend/vite.config.ts
  ${CMAKE_SOURCE_DIR}/frontend/package.json)
set(frontend_stamp ${CMAKE_BINARY_DIR}/frontend.stamp)
set(frontend_resource_c ${CMAKE_BINARY_DIR}/frontend_resources.c)
set(frontend_dist ${CMAKE_BINARY_DIR}/frontend-dist)
add_custom_command(
  OUTPUT ${frontend_stamp} ${frontend_resource_c}
  COMMAND npm run --silent build -- --outDir ${frontend_dist} --emptyOutDir
  COMMAND ${CMAKE_SOURCE_DIR}/frontend/gresource.sh ${frontend_dist} ${CMAKE_BINARY_DIR}/frontend.gresource.xml
  COMMAND glib-compile-resources --sourcedir=${frontend_dist} --generate-source
          --target=${frontend_resource_c} ${CMAKE_BINARY_DIR}/frontend.gresource.xml
  COMMAND ${CMAKE_COMMAND} -E touch ${frontend_stamp}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend
  DEPENDS ${frontend_inputs}
  COMMENT "Building and embedding the front end"
  VERBATIM)

# The icon at the sizes title bars, task switchers and trays ask for, drawn from
# the same drawing; the 32 px picture is the front end's own.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_dir ${CMAKE_BINARY_DIR}/icons)
set(icon_resource_xml ${CMAKE_BINARY_DIR}/icons.gresource.xml)
set(icon_resource_c ${CMAKE_BINARY_DIR}/icons_resources.c)
set(icon_files)
set(icon_entries)
foreach(size 16 22 24 48 64 128 256)
  add_custom_command(
    OUTPUT ${icon_dir}/${size}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_dir}
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --keep-aspect-ratio --format=png
            --output=${icon_dir}/${size}.png ${CMAKE_SOURCE_DIR}/frontend/icon.svg
    DEPENDS ${CMAKE_SOURCE_DIR}/frontend/icon.svg
    VERBATIM)
  list(APPEND icon_files ${icon_dir}/${size}.png)
  string(APPEND icon_entries "    <file>${size}.png</file>\n")
endforeach()
file(WRITE ${icon_resource_xml}.in
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/drovik/icons\">\n${icon_entries}  </gresource>\n</gresources>\n")
configure_file(${icon_resource_xml}.in ${icon_resource_xml} COPYONLY)
add_custom_command(
  OUTPUT ${icon_resource_c}
  COMMAND glib-compile-resources --sourcedir=${icon_dir} --generate-source --target=${icon_resource_c}
          ${icon_resource_xml}
  DEPENDS ${icon_files} ${icon_resource_xml}
  VERBATIM)

file(GLOB gui_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/platform/*_gtk.cc
  ${CMAKE_SOURCE_DIR}/app/*_gtk.cc)
add_executable(drovik-desktop ${CMAKE_SOURCE_DIR}/app/main.cc ${gui_sources} ${frontend_resource_c}
               ${icon_resource_c})
target_link_libraries(drovik-desktop PRIVATE drovik_core PkgConfig::GUI)
