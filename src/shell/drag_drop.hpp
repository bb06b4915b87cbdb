// Files dragged over a window reach that window's pages as the shell's four drag-and-drop events.
#pragma once

#include "shell/app_handle.hpp"

namespace norvel::shell {

// "window://drag-enter", "window://drag-over" and "window://drag-drop" carry
// {"paths": [...], "position": {"x", "y"}}; "window://drag-leave" carries null. Other events are
// left alone.
void forward_drag_drop(Window const& window, platform::WindowEvent& event);

}  // namespace norvel::shell
