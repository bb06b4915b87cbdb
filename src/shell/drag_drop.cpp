/*
 * Translates the four drag kinds of a platform window event into page events and emits them
 * through the given window, returning early for other kinds.
 */
#include "shell/drag_drop.hpp"

#include <spdlog/spdlog.h>

namespace norvel::shell {

void forward_drag_drop(Window const& window, platform::WindowEvent& event) {
  using platform::WindowEventKind;
  char const* name = nullptr;
  switch (event.kind) {
    case WindowEventKind::DragEnter: name = "window://drag-enter"; break;
    case WindowEventKind::DragOver: name = "window://drag-over"; break;
    case WindowEventKind::DragDrop: name = "window://drag-drop"; break;
    case WindowEventKind::DragLeave: name = "window://drag-leave"; break;
    default: return;
  }
  common::OrderedJson payload = nullptr;
  // A leave event keeps the null payload, so its paths and position are not read.
  if (event.kind != WindowEventKind::DragLeave) {
    payload = common::OrderedJson::object();
    payload["paths"] = event.paths;
    payload["position"] = {{"x", event.x}, {"y", event.y}};
  }
  // The function returns nothing, so a failed delivery is only logged.
  if (auto sent = window.emit(name, payload); !sent) {
    spdlog::warn("[Shell] drag event for window `{}` not delivered: {}", window.label(), sent.error().message);
  }
}

}  // namespace norvel::shell
