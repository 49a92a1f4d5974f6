# The Debian package: install rules for the program, the tools it carries and the
# desktop integration files, and the CPack settings. `scripts/package.sh` runs it.
#
# The program finds its tools next to its own executable, so all four programs go
# into one private folder; /usr/bin holds only a link to the program.
set(DROVIK_APP_ID dev.drovik.Desktop)
set(DROVIK_PACKAGE_NAME drovik-desktop)
set(drovik_lib_dir lib/${DROVIK_PACKAGE_NAME})
set(drovik_doc_dir share/doc/${DROVIK_PACKAGE_NAME})
set(packaging_dir ${CMAKE_SOURCE_DIR}/packaging)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_out})

# The package's version is the program's: both come from project(). The release
# notes name it too; a release that forgets one of them stops here.
file(STRINGS ${packaging_dir}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${DROVIK_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog must start with the entry for ${PROJECT_VERSION}: ${changelog_head}")
endif()
file(READ ${packaging_dir}/${DROVIK_APP_ID}.metainfo.xml metainfo_text)
string(REGEX MATCH "<release version=\"([^\"]*)\"" _ "${metainfo_text}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "the first release in packaging/${DROVIK_APP_ID}.metainfo.xml must be ${PROJECT_VERSION}")
endif()

# Icons: the app icon drawn at the sizes icon themes look for, plus the drawing itself.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_svg ${CMAKE_SOURCE_DIR}/frontend/icon.svg)
set(icon_sizes 16 22 24 32 48 64 128 256 512)
set(icon_pngs)
foreach(size ${icon_sizes})
  set(png ${packaging_out}/icons/${size}x${size}/${DROVIK_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --keep-aspect-ratio --format=png
            --output=${png} ${icon_svg}
    DEPENDS ${icon_svg}
    VERBATIM)
  list(APPEND icon_pngs ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${icon_svg} DESTINATION share/icons/hicolor/scalable/apps RENAME ${DROVIK_APP_ID}.svg)

# Debian wants the changelog and manual page compressed without a time stamp.
set(changelog_gz ${packaging_out}/changelog.gz)
set(manpage_gz ${packaging_out}/drovik-desktop.1.gz)
configure_file(${packaging_dir}/drovik-desktop.1.in ${packaging_out}/drovik-desktop.1 @ONLY)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND gzip -9 -n -c ${packaging_dir}/changelog > ${changelog_gz}
  DEPENDS ${packaging_dir}/changelog)
add_custom_command(
  OUTPUT ${manpage_gz}
  COMMAND gzip -9 -n -c ${packaging_out}/drovik-desktop.1 > ${manpage_gz}
  DEPENDS ${packaging_out}/drovik-desktop.1)
add_custom_target(drovik_package_files ALL DEPENDS ${icon_pngs} ${changelog_gz} ${manpage_gz})

# A relative link, so the package can be unpacked anywhere for inspection.
file(CREATE_LINK ../${drovik_lib_dir}/drovik-desktop ${packaging_out}/drovik-desktop SYMBOLIC)

install(TARGETS drovik-desktop drovik lumbo lumbod RUNTIME DESTINATION ${drovik_lib_dir})
install(FILES ${packaging_out}/drovik-desktop DESTINATION bin)
install(FILES ${packaging_dir}/${DROVIK_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${packaging_dir}/${DROVIK_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${manpage_gz} DESTINATION share/man/man1)
install(FILES ${packaging_dir}/copyright ${changelog_gz} DESTINATION ${drovik_doc_dir})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${DROVIK_PACKAGE_NAME})
# A build that trusts the development update key accepts updates anyone who has
# read this repository can sign: its package says so in its version and its
# description, and scripts/package.sh packs it only when asked by name.
if(DROVIK_DEVKIT_UPDATES)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}~devkit)
  file(READ ${packaging_dir}/description.txt description_text)
  string(APPEND description_text "
DEVELOPMENT PACKAGE: this build trusts the development update key in the
source repository, whose secret is public, and reads DROVIK_UPDATE_MANIFEST
from the environment. Anyone can sign an update it installs. Never give it
to users.
")
  file(WRITE ${packaging_out}/description.txt "${description_text}")
  set(CPACK_PACKAGE_DESCRIPTION_FILE ${packaging_out}/description.txt)
else()
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_FILE ${packaging_dir}/description.txt)
endif()
set(CPACK_PACKAGE_VENDOR Drovik)
set(CPACK_PACKAGE_CONTACT "Drovik <packages@drovik.dev>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://drovik.dev)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Drovik desktop app: CLI and Lumbo installer, host management")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
