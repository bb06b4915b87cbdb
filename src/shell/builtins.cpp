// The shell's own commands that pages reach as "<module>|<command>" once the capability allows.
#include "shell/detail/app_core.hpp"

#include <map>

namespace norvel::shell::detail {
namespace {

using nlohmann::json;
using platform::WindowOp;
using platform::WindowProbe;

// A missing key, a value of another type and arguments that are not an object all read as an empty
// string, so callers cannot tell them apart.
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
  // The match is exact: `Error` or an absent kind falls through to information.
  if (kind == "warning") return platform::MessageLevel::Warning;
  if (kind == "error") return platform::MessageLevel::Error;
  return platform::MessageLevel::Info;
}

}  // namespace

// Answers at once, trying the two tables first and then the single names. Commands with nothing to
// report answer null, and errors from below are passed on. Dialog names are not handled here and
// would end in the final failure; they belong to open_builtin_dialog.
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
    // Constructing a Window only pairs the handle with a label and looks nothing up, so what
    // happens for an unknown label is decided by op.
    auto done = Window(app, target_label(caller, args)).op(it->second);
    if (!done) return done.error();
    return json(nullptr);
  }
  if (auto it = probes.find(name); it != probes.end()) {
    auto answer = Window(app, target_label(caller, args)).probe(it->second);
    // This tests whether the probe worked, not its outcome: a window that is not visible answers
    // false as a normal result.
    if (!answer) return answer.error();
    return json(*answer);
  }
  if (name == "window|set_size") {
    // An absent or non-numeric value becomes 0, so `{"width": 800}` alone calls set_size(800, 0).
    auto number = [&](char const* key) {
      auto it = args.is_object() ? args.find(key) : args.end();
      return it != args.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    auto done = Window(app, target_label(caller, args)).set_size(number("width"), number("height"));
    if (!done) return done.error();
    return json(nullptr);
  }
  if (name == "window|get_all_windows") return json(core.window_labels());
  if (name == "window|title") {
    // The title is the one stored when the window was created, not one read from the live window.
    auto config = core.window_config(target_label(caller, args));
    if (!config) return fail("window `{}` not found", target_label(caller, args));
    return json(config->title);
  }

  if (name == "shell|open") {
    // The argument is called `path` but goes to open_url, so a folder path is not opened this way.
    auto opened = app.opener().open_url(text_arg(args, "path"));
    if (!opened) return opened.error();
    return json(nullptr);
  }
  if (name == "app|version") return json(core.context.config.version);
  if (name == "app|name") return json(core.context.config.product_name);
  if (name == "app|identifier") return json(core.context.config.identifier);

  return fail("built-in command `{}` is not implemented", name);
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
// Unknown names such as `dialog|x` pass too and are rejected in open_builtin_dialog.
bool is_builtin_dialog(std::string_view name) { return name.rfind("dialog|", 0) == 0; }

void open_builtin_dialog(AppCore& core, platform::PageContext const& caller, std::string_view name,
                         json const& args, Responder responder) {
  using platform::DialogKind;
  platform::DialogRequest request;
  request.title = text_arg(args, "title");
  request.message = text_arg(args, "message");
  request.parent_label = caller.label;
  bool const multiple = flag_arg(args, "multiple");
  // How the answer reads for the page: the paths, one path or null, or whether it was accepted.
  enum class Reply { Paths, OnePath, Accepted, Nothing } reply = Reply::Nothing;
  if (name == "dialog|open") {
    // Files have one picker kind whether or not `multiple` is set; without it the page gets just
    // the first path chosen. Folders have a separate kind for each case.
    if (flag_arg(args, "directory")) request.kind = multiple ? DialogKind::PickFolders : DialogKind::PickFolder;
    else request.kind = DialogKind::PickFiles;
    reply = multiple ? Reply::Paths : Reply::OnePath;
  } else if (name == "dialog|save") {
    request.kind = DialogKind::SaveFile;
    // The contains test must come first: operator[] on a const json object requires the key to
    // exist.
    if (args.is_object() && args.contains("defaultPath") && args["defaultPath"].is_string())
      request.default_path = args["defaultPath"].get<std::string>();
    reply = Reply::OnePath;
  } else if (name == "dialog|message") {
    request.kind = DialogKind::Message;
    request.level = message_level(text_arg(args, "kind"));
  } else if (name == "dialog|ask" || name == "dialog|confirm") {
    request.kind = name == "dialog|ask" ? DialogKind::Ask : DialogKind::Confirm;
    reply = Reply::Accepted;
  } else {
    return responder.reject(fmt::format("built-in command `{}` is not implemented", name));
  }
  // Captures by copy because the user's answer may arrive after this function has returned. With
  // paths `/a` and `/b`, Paths resolves to both and OnePath to `/a`; with none, they give an empty
  // array and null.
  auto answer_page = [responder, reply](platform::DialogAnswer const& answer) {
    switch (reply) {
      case Reply::Paths: return responder.resolve(answer.paths);
      case Reply::OnePath:
        return answer.paths.empty() ? responder.resolve(nullptr) : responder.resolve(answer.paths.front());
      case Reply::Accepted: return responder.resolve(answer.accepted);
      case Reply::Nothing: return responder.resolve(nullptr);
    }
  };
  // end_requested is tested first so that no place is taken once the program is ending. A refused
  // enter_dialog has already undone its own count, so neither case calls leave_dialog, and the
  // page still gets an empty answer.
  if (core.end_requested() || !core.enter_dialog(request.title)) return answer_page({});
  // The backend the core owns holds this answer, so it refers to the core weakly.
  core.backend->open_dialog(request, [weak = core.weak_from_this(), answer_page](platform::DialogAnswer const& answer) {
    // Gives back the place taken by enter_dialog before the page hears the answer, so a follow-up
    // dialog can use it. If the core is gone there is no count to restore, but the page is still
    // answered.
    if (auto core = weak.lock()) core->leave_dialog();
    answer_page(answer);
  });
}

}  // namespace norvel::shell::detail
