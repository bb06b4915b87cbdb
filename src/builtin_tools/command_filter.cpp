// The command safety filter: destructive commands always, recursive deletes unless they name a
// folder the flow may change.
#include "builtin_tools/path_constraints.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

namespace norvel::tools {
namespace {

// Matched as plain substrings of the lowercased command, so every entry must itself be lowercase.
// The blank after "format" demands that the word ends there: "format c:" is refused, while
// "format-table" is not.
constexpr std::array<std::string_view, 6> kDangerousCommands = {
    "format ", "format\t", "diskpart", "cipher /w", "bcdedit", "reg delete"};
// "rm -r" is listed with a trailing space and with a tab, so that a longer option starting with
// the same letters does not match by accident; "rm -rf" therefore needs its own entry.
constexpr std::array<std::string_view, 6> kRecursiveDeletePatterns = {
    "rmdir /s", "rd /s", "del /s", "rm -rf", "rm -r ", "rm -r\t"};

// Returns a view into `s`. The refusals use it to show a pattern such as "format\t" without its
// trailing blank.
std::string_view trim_ascii(std::string_view s) {
  auto const b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto const e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::string lowercase_unicode(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The command must already be lowercased by the caller; the folder is lowercased here. For
// \\?\C:\Work the command is searched for c:\work and for c:/work, so either slash style counts as
// a mention.
bool command_mentions_path(std::string_view lowered_command, std::string_view folder) {
  auto lowered = lowercase_unicode(folder);
  if (lowered.starts_with(R"(\\?\)")) lowered.erase(0, 4);
  auto slashed = lowered;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  return contains(lowered_command, lowered) || contains(lowered_command, slashed);
}

bool command_mentions_writable_folder(std::string_view lowered_command,
                                      std::vector<FolderPermission> const& folders) {
  // A blank folder text is in every command; it excuses nothing.
  for (auto const& f : folders)
    if (f.write && !common::is_blank(f.path) && command_mentions_path(lowered_command, f.path)) return true;
  return false;
}

// Both lambdas hold their own copy of the folder text, so the result may outlive `work_dir`.
SafeFolderTest workdir_folder_test(std::string_view work_dir) {
  std::string dir(work_dir);
  return {
      [dir](std::string_view cmd) { return command_mentions_path(cmd, dir); },
      "[安全拦截] Remove-Item -Recurse 的目标路径不在安全目录内，已被拒绝。\n"
      "请确保递归删除操作仅针对安全目录内的文件。",
      [dir](std::string_view pattern) {
        return fmt::format(
            "[安全拦截] 递归删除命令「{}」的目标路径不在安全目录内，已被拒绝。\n- 安全目录: {}\n"
            "请确保递归删除操作仅针对安全目录内的路径。",
            pattern, dir);
      }};
}

// The lambda keeps a reference to `folders`, so the vector must outlive the returned test.
SafeFolderTest writable_folders_test(std::vector<FolderPermission> const& folders) {
  return {
      [&folders](std::string_view cmd) { return command_mentions_writable_folder(cmd, folders); },
      "[安全拦截] Remove-Item -Recurse 的目标路径不在有写权限的目录内，已被拒绝。",
      [](std::string_view pattern) {
        return fmt::format("[安全拦截] 递归删除命令「{}」的目标路径不在有写权限的目录内，已被拒绝。",
                           pattern);
      }};
}

// Returns nullopt when no rule refuses the command. The unconditional patterns come first, so
// naming a permitted folder cannot excuse them.
Refusal check_command_safety(std::string_view command, SafeFolderTest const& test) {
  auto const cmd = lowercase_unicode(command);
  for (auto pattern : kDangerousCommands) {
    if (contains(cmd, pattern)) {
      return fmt::format(
          "[安全拦截] 命令包含危险操作「{}」，已被拒绝。\n"
          "该操作可能造成不可逆的系统损坏，无论目标路径如何都不允许执行。",
          trim_ascii(pattern));
    }
  }
  // The two words may stand anywhere in the command and in either order, since parameters and
  // paths can come between them.
  if (contains(cmd, "remove-item") && contains(cmd, "-recurse") && !test.mentioned(cmd)) {
    return test.remove_item_refusal;
  }
  for (auto pattern : kRecursiveDeletePatterns) {
    if (contains(cmd, pattern) && !test.mentioned(cmd)) {
      return test.recursive_delete_refusal(trim_ascii(pattern));
    }
  }
  return std::nullopt;
}

}  // namespace norvel::tools
