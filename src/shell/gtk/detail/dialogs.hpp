// Native GTK file pickers and message boxes, shown without a loop of their own on the main thread.
#pragma once

#include "platform/shell_backend.hpp"

#include <gtk/gtk.h>

#include <functional>

namespace norvel::shell::gtk {

// Shows the dialog above `parent` (when given) and returns at once; `done` gets the answer on the
// main thread. The returned closer ends a dialog still open with the cancel answer; it does
// nothing once the dialog has answered.
std::function<void()> show_native_dialog(platform::DialogRequest const& request, GtkWindow* parent,
                                         platform::DialogDone done);

// The icon a message box shows: its level for a message, a question mark for a question.
GtkMessageType message_type(platform::DialogRequest const& request);

}  // namespace norvel::shell::gtk
