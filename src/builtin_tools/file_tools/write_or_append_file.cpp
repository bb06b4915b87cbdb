/*
 * Writes text to a file in a fixed order: look at the target, sample its line breaks, refuse names
 * that can only be folders, create the parents, clean the content, then append or replace. The
 * checks come first so that a refused call leaves the disk as it was. A target looked up with
 * NoLinks is handled by the platform's resolved-path functions at each step that changes the disk,
 * other targets by the ordinary ones.
 */
#include "builtin_tools/file_tools/write_or_append_file.hpp"

#include "common/fs_utils.hpp"
#include "builtin_tools/file_tools/detail/file_io.hpp"
#include "builtin_tools/path_constraints.hpp"
#include "builtin_tools/text/text_utils.hpp"
#include "builtin_tools/text/tool_args.hpp"
#include "builtin_tools/text/unicode_text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>

namespace norvel::tools {
namespace fs = std::filesystem;

namespace {

// How much of an existing file decides its line-break style: a file's style shows in its first
// lines, and a small append to a large file must not read it all.
constexpr std::size_t kLineEndingSample = 64 * 1024;

// LF unless CRLF pairs outnumber bare line feeds.
bool prefers_crlf(std::string_view bytes) {
  // "a\r\nb\r\nc\n" counts 2 to 1 and is CRLF; a tie, or a text without line breaks, is LF. A lone
  // carriage return counts for neither, also when the sample ends between the two bytes of a pair.
  std::size_t crlf = 0, lf = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      ++crlf;
      // Steps over the pair's line feed, which would otherwise be counted as a bare one too.
      ++i;
    } else if (bytes[i] == '\n') {
      ++lf;
    }
  }
  return crlf > lf;
}

// Keeps leading white space: in "  a  " the trimmed view starts at offset 2 and is 1 byte long, so
// the first 3 bytes remain. This relies on trim_unicode() returning a view into the same text.
std::string_view trim_end_unicode(std::string_view text) {
  std::string_view const trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

// "```py\nx = 1\n\n```" becomes "x = 1": the line feeds before the closing fence go as well.
// Unless there is an opening fence, a line break after it and a closing fence at the end, the
// content comes back unchanged, with its outer white space.
std::string strip_markdown_fence(std::string_view content) {
  std::string_view const trimmed = trim_unicode(content);
  if (trimmed.substr(0, 3) != "```") return std::string(content);
  std::size_t const first_break = trimmed.find('\n');
  if (first_break == std::string_view::npos) return std::string(content);
  // Trimmed at the end only, so the indentation of the first line inside the fence survives.
  std::string_view body = trim_end_unicode(trimmed.substr(first_break + 1));
  if (body.size() < 3 || body.substr(body.size() - 3) != "```") return std::string(content);
  body.remove_suffix(3);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  return std::string(body);
}

Result<std::string> write_or_append_file_execute(nlohmann::json const& args, FileToolContext const& ctx) {
  auto path_text = require_string_arg(args, "path");
  if (!path_text) return path_text.error();
  auto const content_it = args.find("content");
  if (content_it == args.end() || !content_it->is_string()) return fail("缺少必需参数: content");
  auto const append_it = args.find("append");
  // A value that is not a boolean, such as the string "true", means overwrite.
  bool const append = append_it != args.end() && append_it->is_boolean() && append_it->get<bool>();

  auto target = tool_target(*path_text, ctx.limits, true);
  if (!target) return target.error();
  bool const pinned = target->lookup == platform::Lookup::NoLinks;
  fs::path const& path = target->path;
  auto const status = platform::entry_status(path, target->lookup);
  bool const existed = status && status->kind != platform::EntryKind::Missing;

  bool crlf = false;
  if (existed) {
    // Must come before the write, since the old line breaks are gone once the file is replaced. A
    // failure here ends the call with the file untouched.
    auto head = platform::read_regular_file_head(path, target->lookup, kLineEndingSample);
    if (!head) return fail("读取原文件以检测行尾失败: {}\n{}", head.error().message, path_diagnostics(*path_text));
    crlf = prefers_crlf(*head);
  }

  // "name/" (or "name/.") can only be a folder: the kernel makes no file there, so neither is a
  // folder made for it first.
  fs::path const name = path.filename();
  if (!existed && (name.empty() || name == "." || name == "..")) {
    // As the kernel answers an open that would create it: "x/." of a missing x is not there, and
    // "x/" is a folder's name, or "not a folder" when a file stands at x.
    int err = ENOENT;
    if (name.empty()) {
      // For "x/" parent_path() is "x", so this looks at the entry standing in front of the slash.
      auto const named = platform::entry_status(path.parent_path(), target->lookup);
      bool const file_in_way = named && named->kind != platform::EntryKind::Missing &&
                               named->kind != platform::EntryKind::Directory;
      err = file_in_way ? ENOTDIR : EISDIR;
    }
    return fail("写入文件失败: {}\n{}", os_error(err).message, path_diagnostics(*path_text));
  }

  fs::path const parent = path.parent_path();
  // A bare file name has no parent part, and there is nothing to create.
  if (!parent.empty()) {
    auto const parent_status = platform::entry_status(parent, target->lookup);
    if (!parent_status || parent_status->kind == platform::EntryKind::Missing) {
      Result<void> created = ok();
      if (pinned) {
        created = platform::create_resolved_directories(parent);
      } else {
        std::error_code parent_ec;
        fs::create_directories(parent, parent_ec);
        if (parent_ec) created = os_error(parent_ec);
      }
      if (!created)
        return fail("创建父目录失败: {} -> {}\n{}", fs::path(*path_text).parent_path().string(), created.error().message,
                    path_diagnostics(*path_text));
    }
  }

  // The fence goes first, so that the test for line-number prefixes sees the lines inside it
  // without the fence lines.
  std::string content = strip_markdown_fence(content_it->get_ref<std::string const&>());
  if (has_line_number_prefixes(content)) content = strip_line_number_prefixes(content, false);
  // Last of the cleaning steps, so it covers the text that is really written. A new file has no
  // style to follow and keeps the line breaks of the content.
  if (existed) content = convert_line_endings(content, !crlf);

  if (append && existed) {
    Result<void> appended = ok();
    if (pinned) {
      appended = platform::append_resolved_file(path, content);
    } else {
      auto file = detail::AppendFile::open(path);
      if (!file) return fail("打开文件以追加失败: {}\n{}", file.error().message, path_diagnostics(*path_text));
      appended = file->write(content);
    }
    if (!appended) return fail("追加文件失败: {}\n{}", appended.error().message, path_diagnostics(*path_text));
    // Counts the bytes after cleaning and line-break conversion, which may differ from the length
    // of the argument.
    return fmt::format("已追加 {} 字节到: {}", content.size(), *path_text);
  }
  // An append to a file that did not exist also arrives here, and the answer then says that it was
  // created.
  auto written = pinned ? platform::replace_resolved_file(path, content) : common::replace_user_file(path, content);
  if (!written)
    return fail("写入文件失败: {}\n{}", written.error().message, path_diagnostics(*path_text));
  return fmt::format("{}{}: {}", existed ? "已覆盖写入" : "已创建",
                     append && !existed ? "（append=true 但文件原本不存在，已按新建处理）" : "", *path_text);
}

}  // namespace norvel::tools
