#pragma once
// The toolkit's side of the diagnostics report: the GTK and WebKitGTK versions
// this process runs with, whether a tray host watches the session bus, and the
// clipboard the report is copied to.
#include <string>

#include "state/diagnostics.h"

namespace drovik::gtk {

// Any thread: the versions are constants and the bus question is GIO's own
// thread-safe call (at most one second).
DisplayFacts display_facts();

// Any thread: puts `text` on the clipboard from the main loop's next turn.
void copy_to_clipboard(std::string text);

}  // namespace drovik::gtk
