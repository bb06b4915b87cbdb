#include "builtin_tools/path_constraints.hpp"

#include "builtin_tools/detail/text.hpp"
#include "common/client_state.hpp"
#include "common/utf8.hpp"
#include "platform/paths.hpp"

#include <fmt/format.h>

namespace norvel::tools {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBlankPath = kUnusablePathRefusal;

// A NUL byte ends the name the system is given, so what would be opened is not what was checked.
bool unusable_path(std::string_view path) {
  return common::is_blank(path) || path.find('\0') != std::string_view::npos;
}

std::optional<std::string_view> string_member(nlohmann::json const& args, char const* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<std::string const&>());
}

// The client's own state is never a flow's, whatever was granted over it: told by the identities
// of the folders on the way to what the path names. A path that cannot be walked is held too.
bool client_state_holds(fs::path const& form, bool writing) {
  auto held = common::HeldState::of(common::client_state()).holds(form, writing);
  return !held || *held;
}

// `form` is the comparison form of the path (absent when it has none, so it lies in no folder);
// `path` is the text the refusal names. The path is resolved once by the caller, each folder
// with the right once here.
Refusal require_permission(std::string_view path, std::optional<fs::path> const& form,
                           std::vector<FolderPermission> const& folders, bool FolderPermission::*flag,
                           std::string_view right) {
  if (unusable_path(path)) return std::string(kBlankPath);
  if (form) {
    bool granted = false;
    for (auto const& f : folders) {
      // A blank folder would be taken as the current folder; it grants nothing.
      if (!(f.*flag) || common::is_blank(f.path)) continue;
      auto const folder = platform::canonical_existing_prefix(fs::path(f.path));
      if (folder && platform::lexically_within(*form, *folder)) {
        granted = true;
        break;
      }
    }
    if (granted && !client_state_holds(*form, flag == &FolderPermission::write)) return std::nullopt;
  }
  std::string allowed;
  for (auto const& f : folders) {
    if (!(f.*flag)) continue;
    if (!allowed.empty()) allowed += ", ";
    allowed += f.path;
  }
  if (allowed.empty()) allowed = "（无）";
  return fmt::format(
      "[路径约束] 目标路径不在允许的目录内（需要 {} 权限）。\n- 目标路径: {}\n- 允许的目录: {}\n"
      "请将操作目标修改为上述目录下的路径。",
      right, path, allowed);
}

Refusal require_permission(std::string_view path, std::vector<FolderPermission> const& folders,
                           bool FolderPermission::*flag, std::string_view right) {
  if (unusable_path(path)) return std::string(kBlankPath);
  return require_permission(path, normalize_path_for_compare(path), folders, flag, right);
}

Refusal check_image_refs(nlohmann::json const& args, std::vector<FolderPermission> const& folders) {
  auto it = args.is_object() ? args.find("image_refs") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_array())
    return std::string("缺少 image_refs 参数（必须是数组）");
  if (it->empty()) return std::string("image_refs 数组为空");
  std::size_t index = 0;
  for (auto const& element : *it) {
    if (!element.is_string()) return fmt::format("image_refs[{}] 必须是字符串", index);
    auto const& text = element.get_ref<std::string const&>();
    if (!detail::is_web_address(text)) {
      if (auto r = require_read_permission(text, folders)) return r;
    }
    ++index;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> normalize_path_for_compare(std::string_view path) {
  auto form = platform::canonical_existing_prefix(path);
  if (!form) return std::nullopt;
  return *form;
}

bool path_lies_in(std::string_view path, std::string_view folder) { return platform::is_within(path, folder); }

Refusal require_read_permission(std::string_view path, std::vector<FolderPermission> const& folders) {
  return require_permission(path, folders, &FolderPermission::read, "read");
}

Refusal require_write_permission(std::string_view path, std::vector<FolderPermission> const& folders) {
  return require_permission(path, folders, &FolderPermission::write, "write");
}

Result<ToolTarget> tool_target(std::string_view path, std::optional<std::vector<FolderPermission>> const& limits,
                               bool write) {
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kBlankPath));
  if (!limits) return ToolTarget{fs::path(path), platform::Lookup::Follow};
  auto const flag = write ? &FolderPermission::write : &FolderPermission::read;
  auto const right = write ? "write" : "read";
  auto resolved = platform::canonical_existing_prefix(fs::path(path));
  std::optional<fs::path> form;
  if (resolved) form = *resolved;
  if (auto refusal = require_permission(path, form, *limits, flag, right)) return fail(std::move(*refusal));
  if (!resolved) return resolved.error();  // lies in a folder only when it resolves
  return ToolTarget{std::move(*resolved), platform::Lookup::NoLinks};
}

Refusal require_in_work_dir(std::string_view path, std::string_view work_dir) {
  // A blank path is taken against the current folder here; only a NUL byte is refused outright.
  if (path.find('\0') != std::string_view::npos) return std::string(kBlankPath);
  if (path_lies_in(path, work_dir)) return std::nullopt;
  return fmt::format(
      "[路径约束] 目标路径不在允许的工作目录内。\n- 目标路径: {}\n- 允许的目录: {}\n"
      "请将操作目标修改为 {} 下的路径。",
      path, work_dir, work_dir);
}

Refusal check_folder_permissions(std::string_view tool_name, nlohmann::json const& arguments,
                                 std::vector<FolderPermission> const& folders) {
  if (tool_name == "ht_execute_command") {
    if (auto cwd = string_member(arguments, "cwd")) {
      if (auto r = require_write_permission(*cwd, folders)) return r;
    }
    if (auto command = string_member(arguments, "command")) {
      return check_command_safety(*command, writable_folders_test(folders));
    }
    return std::nullopt;
  }
  if (tool_name.starts_with("ht_")) return std::nullopt;

  struct PathRule {
    std::string_view tool;
    char const* key;
    bool write;
  };
  static constexpr PathRule kRules[] = {
      {"edit_file", "file_path", true},       {"write_or_append_file", "path", true},
      {"read_file", "path", false},           {"grep_glob", "path", false},
      {"send_file_to_chat", "file_path", false},
  };
  for (auto const& rule : kRules) {
    if (rule.tool != tool_name) continue;
    auto value = string_member(arguments, rule.key);
    if (!value) return fmt::format("缺少 {} 参数", rule.key);
    return rule.write ? require_write_permission(*value, folders)
                      : require_read_permission(*value, folders);
  }
  if (tool_name == "ask_about_images" || tool_name == "read_image") return check_image_refs(arguments, folders);
  return std::nullopt;
}

Refusal check_workdir_constraints(std::string_view tool_name, nlohmann::json const& arguments,
                                  std::string_view work_dir) {
  if (tool_name == "edit_file" || tool_name == "write_or_append_file") {
    char const* key = tool_name == "edit_file" ? "file_path" : "path";
    auto value = string_member(arguments, key);
    if (!value) return fmt::format("缺少 {} 参数", key);
    return require_in_work_dir(*value, work_dir);
  }
  if (tool_name == "ht_execute_command") {
    if (auto cwd = string_member(arguments, "cwd")) {
      if (auto r = require_in_work_dir(*cwd, work_dir)) return r;
    }
    if (auto command = string_member(arguments, "command")) {
      return check_command_safety(*command, workdir_folder_test(work_dir));
    }
  }
  return std::nullopt;
}

}  // namespace norvel::tools
