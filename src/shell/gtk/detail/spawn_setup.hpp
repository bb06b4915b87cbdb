// What a program started through GLib gets of this process's signal state.
#pragma once

#include <glib.h>

#include <csignal>

namespace norvel::shell::gtk {

// A GChildSetupFunc: the program starts with no signal blocked, whatever thread started it (the
// runtime's event-loop threads keep SIGPIPE blocked, and threads they create inherit that).
inline void unblock_all_signals(gpointer) {
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace norvel::shell::gtk
