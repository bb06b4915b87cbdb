// Holds a flow's tool calls to its granted folders: path rights per tool and the command filter.
#pragma once

#include "common/records/sandbox.hpp"
#include "common/result.hpp"
#include "platform/resolved_files.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::tools {

using common::FolderPermission;

// A refusal text, or nothing when the call may go on.
using Refusal = std::optional<std::string>;

// The answer to a blank path, and to one holding a NUL byte, which the system would cut short.
inline constexpr std::string_view kUnusablePathRefusal = "路径参数为空，请提供有效的文件/目录路径";

// The form in which paths are compared: the path resolved as the kernel resolves it (links
// first, then ".."), a not-yet-existing rest appended to its longest existing ancestor. Absent
// when the path runs into a link that cannot be resolved (dangling or looping) or a component
// that cannot be read: such a path lies in no folder.
std::optional<std::filesystem::path> normalize_path_for_compare(std::string_view path);

// Component-wise containment of comparison forms; a folder lies in itself.
bool path_lies_in(std::string_view path, std::string_view folder);

Refusal require_read_permission(std::string_view path, std::vector<FolderPermission> const& folders);
Refusal require_write_permission(std::string_view path, std::vector<FolderPermission> const& folders);
Refusal require_in_work_dir(std::string_view path, std::string_view work_dir);

// What a tool body opens for a path argument. Without folder limits: the path as given, looked
// up as any program would. With limits: the path resolved as the kernel resolves it, checked
// once more against the folders with the right (write, else read), and looked up with no link
// followed, so the object the body opens is the one this check saw even when a link is swapped
// in afterwards. The error is the refusal text of require_*_permission, naming `path` as given;
// a path holding a NUL byte is refused in both cases with kUnusablePathRefusal.
struct ToolTarget {
  std::filesystem::path path;
  platform::Lookup lookup = platform::Lookup::Follow;
};
Result<ToolTarget> tool_target(std::string_view path, std::optional<std::vector<FolderPermission>> const& limits,
                               bool write);

// Full Unicode lower-casing, the form in which commands and folder mentions are compared.
std::string lowercase_unicode(std::string_view text);

// `lowered_command` is already lower-cased.
bool command_mentions_path(std::string_view lowered_command, std::string_view folder);
bool command_mentions_writable_folder(std::string_view lowered_command,
                                      std::vector<FolderPermission> const& folders);

// What differs between the two modes of the command filter: which mention excuses a recursive
// delete, and the texts of its refusals.
struct SafeFolderTest {
  std::function<bool(std::string_view lowered_command)> mentioned;
  std::string remove_item_refusal;
  std::function<std::string(std::string_view pattern)> recursive_delete_refusal;
};
SafeFolderTest workdir_folder_test(std::string_view work_dir);
SafeFolderTest writable_folders_test(std::vector<FolderPermission> const& folders);

Refusal check_command_safety(std::string_view command, SafeFolderTest const& test);

// The two checks a flow's registration selects: its folder list, or only its work folder.
Refusal check_folder_permissions(std::string_view tool_name, nlohmann::json const& arguments,
                                 std::vector<FolderPermission> const& folders);
Refusal check_workdir_constraints(std::string_view tool_name, nlohmann::json const& arguments,
                                  std::string_view work_dir);

}  // namespace norvel::tools
