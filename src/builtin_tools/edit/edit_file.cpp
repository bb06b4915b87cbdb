#include "builtin_tools/edit/edit_file.hpp"

#include "builtin_tools/edit/detail/edit_session.hpp"
#include "builtin_tools/path_constraints.hpp"
#include "builtin_tools/text/file_limits.hpp"
#include "builtin_tools/text/text_utils.hpp"
#include "builtin_tools/text/tool_args.hpp"
#include "builtin_tools/text/unicode_text.hpp"
#include "platform/opened_folder.hpp"

#include <filesystem>
#include <system_error>

namespace norvel::tools {
namespace {

namespace fs = std::filesystem;

Error missing_file(std::string const& file_path) {
  return fail("文件不存在: {}\n{}", file_path, path_diagnostics(file_path));
}

}  // namespace

// The file's folder is looked up once and held open: the status, the read and the replacement
// all name the file inside it, so each is the same lookup of one name and the path is walked once.
Result<std::string> edit_file_execute(nlohmann::json const& arguments,
                                      std::optional<std::vector<common::FolderPermission>> const& limits,
                                      std::uint64_t size_limit) {
  auto file_path = require_string_arg(arguments, "file_path");
  if (!file_path) return file_path.error();
  auto diff = require_string_arg(arguments, "diff");
  if (!diff) return diff.error();
  double threshold = 1.0;
  if (auto it = arguments.find("fuzzy_threshold"); it != arguments.end() && it->is_number())
    threshold = it->get<double>();

  auto target = tool_target(*file_path, limits, true);
  if (!target) return target.error();
  fs::path path = target->path;
  auto const lookup = target->lookup;
  auto const is_directory_error = [&] {
    return fail("路径是目录而非文件: {}\nfile_path 只能是单个文件的完整路径，不能是目录。", *file_path);
  };
  if (lookup == platform::Lookup::Follow) {
    // A link is edited where it leads, and the file there replaced, as any program would.
    std::error_code ec;
    if (auto real = fs::canonical(path, ec); !ec) path = std::move(real);
  }
  fs::path const name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    // A path that ends in a separator or a dot names no file inside a folder.
    auto const status = platform::entry_status(path, lookup);
    if (status && status->kind == platform::EntryKind::Directory) return is_directory_error();
    return missing_file(*file_path);
  }
  fs::path folder_path = path.parent_path();
  if (folder_path.empty()) folder_path = ".";
  auto folder = platform::OpenedFolder::open(folder_path, lookup);
  if (!folder) return missing_file(*file_path);
  auto const status = folder->status(name.c_str(), lookup);
  if (status && status->kind == platform::EntryKind::Directory) return is_directory_error();
  if (!status || status->kind == platform::EntryKind::Missing) return missing_file(*file_path);

  // Refused before anything is read when it says it is too large, and while it is read when it
  // grows past the limit.
  if (status->size > size_limit) return fail(file_too_large(status->size, size_limit));
  platform::ByteBuffer buffer;
  auto read = folder->read_file(name.c_str(), lookup, static_cast<std::size_t>(size_limit), buffer);
  if (!read) return fail("读取文件失败: {}", read.error().message);
  if (!*read) return fail(file_too_large(std::nullopt, size_limit));
  std::string_view const content = buffer.view();
  if (!is_valid_utf8(content)) return fail("读取文件失败: stream did not contain valid UTF-8");

  auto edited = detail::edit_text(content, *diff, threshold);
  if (!edited) return edited.error();
  if (detail::same_text(edited->pieces, content)) return std::string("文件未发生变化");

  if (auto written = folder->replace_file(name.c_str(), edited->pieces); !written)
    return fail("写入文件失败: {}", written.error().message);
  return std::move(edited->report);
}

}  // namespace norvel::tools
