// The shell's own commands that pages reach as "<module>|<command>" once the capability allows.
#include "shell/detail/app_core.hpp"

#include <map>

namespace norvel::shell::detail {
namespace {

using nlohmann::json;
using platform::WindowOp;
using platform::WindowProbe;

std::string text_arg(json const& args, char const* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_arg(json const& args, char const* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// A window command acts on the window named by `label`, or on the caller's own window.
std::string target_label(platform::PageContext const& caller, json const& args) {
  auto label = text_arg(args, "label");
  return label.empty() ? caller.label : label;
}

// The pages name the kind "info", "warning" or "error"; anything else is shown as information.
platform::MessageLevel message_level(std::string_view kind) {
  if (kind == "warning") return platform::MessageLevel::Warning;
  if (kind == "error") return platform::MessageLevel::Error;
  return platform::MessageLevel::Info;
}

}  // namespace

Result<json> run_builtin(AppCore& core, platform::PageContext const& caller, std::string_view name,
                         json const& args) {
  static const std::map<std::string_view, WindowOp> ops = {
      {"window|show", WindowOp::Show},
      {"window|hide", WindowOp::Hide},
      {"window|set_focus", WindowOp::SetFocus},
      {"window|minimize", WindowOp::Minimize},
      {"window|unminimize", WindowOp::Unminimize},
      {"window|maximize", WindowOp::Maximize},
      {"window|unmaximize", WindowOp::Unmaximize},
      {"window|internal_toggle_maximize", WindowOp::ToggleMaximize},
      {"window|start_dragging", WindowOp::StartDragging},
      {"window|close", WindowOp::Close},
  };
  static const std::map<std::string_view, WindowProbe> probes = {
      {"window|is_visible", WindowProbe::Visible},     {"window|is_minimized", WindowProbe::Minimized},
      {"window|is_maximized", WindowProbe::Maximized}, {"window|is_focused", WindowProbe::Focused},
      {"window|is_decorated", WindowProbe::Decorated}, {"window|is_resizable", WindowProbe::Resizable},
  };
  auto app = core.handle();

  if (auto it = ops.find(name); it != ops.end()) {
    auto done = Window(app, target_label(caller, args)).op(it->second);
    if (!done) return done.error();
    return json(nullptr);
  }
  if (auto it = probes.find(name); it != probes.end()) {
    auto answer = Window(app, target_label(caller, args)).probe(it->second);
    if (!answer) return answer.error();
    return json(*answer);
  }
  if (name == "window|get_all_windows") return json(core.window_labels());
  if (name == "window|title") {
    auto config = core.window_config(target_label(caller, args));
    if (!config) return fail("window `{}` not found", target_label(caller, args));
    return json(config->title);
  }

  auto dialogs = app.dialogs();
  auto title = text_arg(args, "title");
  if (name == "dialog|open") {
    bool multiple = flag_arg(args, "multiple");
    if (flag_arg(args, "directory")) {
      if (multiple) return json(dialogs.pick_folders(title));
      auto folder = dialogs.pick_folder(title);
      return folder ? json(*folder) : json(nullptr);
    }
    auto files = dialogs.pick_files(title);
    if (multiple) return json(files);
    return files.empty() ? json(nullptr) : json(files.front());
  }
  if (name == "dialog|save") {
    auto path = args.is_object() && args.contains("defaultPath") && args["defaultPath"].is_string()
                    ? std::optional<std::string>(args["defaultPath"].get<std::string>())
                    : std::nullopt;
    auto chosen = dialogs.save_file(title, path);
    return chosen ? json(*chosen) : json(nullptr);
  }
  if (name == "dialog|message") {
    dialogs.message(title, text_arg(args, "message"), message_level(text_arg(args, "kind")));
    return json(nullptr);
  }
  if (name == "dialog|ask") return json(dialogs.ask(title, text_arg(args, "message")));
  if (name == "dialog|confirm") return json(dialogs.confirm(title, text_arg(args, "message")));

  if (name == "shell|open") {
    auto opened = app.opener().open_url(text_arg(args, "path"));
    if (!opened) return opened.error();
    return json(nullptr);
  }
  if (name == "app|version") return json(core.context.config.version);
  if (name == "app|name") return json(core.context.config.product_name);
  if (name == "app|identifier") return json(core.context.config.identifier);

  return fail("built-in command `{}` is not implemented", name);
}

}  // namespace norvel::shell::detail
