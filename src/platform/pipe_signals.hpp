// The broken-pipe signal on threads that write to pipes all the time.
#pragma once

namespace norvel::platform {

// From now on the calling thread keeps SIGPIPE blocked, so the platform layer's pipe writes on
// it fail with EPIPE without changing the thread's signal mask around every write (three system
// calls a write otherwise). For the runtime's event-loop threads. A thread created by this one
// inherits the block, which only turns its own broken-pipe writes into errors; the programs
// started through the platform layer or GLib set their own mask and never inherit it.
void hold_pipe_signal_on_this_thread();

// Lets SIGPIPE through on the calling thread again, as for a thread created by a holding one.
void release_pipe_signal_on_this_thread();

}  // namespace norvel::platform
