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

file(GLOB gui_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/platform/*_gtk.cc
  ${CMAKE_SOURCE_DIR}/app/*_gtk.cc)
add_executable(drovik-desktop ${CMAKE_SOURCE_DIR}/app/main.cc ${gui_sources} ${frontend_resource_c})
target_link_libraries(drovik-desktop PRIVATE drovik_core PkgConfig::GUI)
