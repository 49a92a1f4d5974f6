# The bare WebKitGTK window that the app's start-up, memory and bridge figures are
# compared with. C on purpose: nothing of the app's code or libraries goes in.
pkg_check_modules(BARE_WINDOW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(bare_window ${CMAKE_CURRENT_SOURCE_DIR}/bare_window.c)
target_link_libraries(bare_window PRIVATE PkgConfig::BARE_WINDOW)
