// Native GTK file pickers and message boxes, run modally on the main thread.
#pragma once

#include "platform/shell_backend.hpp"

#include <gtk/gtk.h>

namespace norvel::shell::gtk {

platform::DialogAnswer run_native_dialog(platform::DialogRequest const& request, GtkWindow* parent);

// The icon a message box shows: its level for a message, a question mark for a question.
GtkMessageType message_type(platform::DialogRequest const& request);

}  // namespace norvel::shell::gtk
