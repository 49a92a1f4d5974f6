# The bare WebKitGTK window that the app's start-up, memory and bridge figures are
# compared with. C on purpose: nothing of the app's code or libraries goes in.
pkg_check_modules(BARE_WINDOW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(bare_window ${CMAKE_CURRENT_SOURCE_DIR}/bare_window.c)
target_link_libraries(bare_window PRIVATE PkgConfig::BARE_WINDOW)
# The native steps of a bridge call, timed with a standalone JavaScriptCore context.
pkg_check_modules(BRIDGE_STEPS REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
add_executable(bridge_steps_bench ${CMAKE_CURRENT_SOURCE_DIR}/bridge_steps.cc)
target_include_directories(bridge_steps_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bridge_steps_bench PRIVATE drovik_core PkgConfig::BRIDGE_STEPS)
