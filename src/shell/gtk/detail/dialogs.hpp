// Native GTK file pickers and message boxes, run modally on the main thread.
#pragma once

#include "platform/shell_backend.hpp"

#include <gtk/gtk.h>

namespace norvel::shell::gtk {

platform::DialogAnswer run_native_dialog(platform::DialogRequest const& request, GtkWindow* parent);

}  // namespace norvel::shell::gtk
