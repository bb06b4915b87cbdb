#include "builtin_tools/edit/edit_file.hpp"

#include "common/fs_utils.hpp"
#include "builtin_tools/edit/apply_search_replace.hpp"
#include "builtin_tools/edit/detail/file_io.hpp"
#include "builtin_tools/path_constraints.hpp"
#include "builtin_tools/text/text_utils.hpp"
#include "builtin_tools/text/tool_args.hpp"

#include <filesystem>
#include <system_error>

namespace norvel::tools {

Result<std::string> edit_file_execute(nlohmann::json const& arguments,
                                      std::optional<std::vector<common::FolderPermission>> const& limits) {
  namespace fs = std::filesystem;
  auto file_path = require_string_arg(arguments, "file_path");
  if (!file_path) return file_path.error();
  auto diff = require_string_arg(arguments, "diff");
  if (!diff) return diff.error();
  double threshold = 1.0;
  if (auto it = arguments.find("fuzzy_threshold"); it != arguments.end() && it->is_number())
    threshold = it->get<double>();

  auto target = tool_target(*file_path, limits, true);
  if (!target) return target.error();
  fs::path const& path = target->path;
  auto const status = platform::entry_status(path, target->lookup);
  if (status && status->kind == platform::EntryKind::Directory) {
    return fail("路径是目录而非文件: {}\nfile_path 只能是单个文件的完整路径，不能是目录。", *file_path);
  }
  if (!status || status->kind == platform::EntryKind::Missing)
    return fail("文件不存在: {}\n{}", *file_path, path_diagnostics(*file_path));

  auto content = detail::read_text_file(path, target->lookup);
  if (!content) return fail("读取文件失败: {}", content.error().message);

  auto edited = apply_search_replace_blocks(*content, *diff, threshold);
  if (!edited) return edited.error();
  if (edited->content == *content) return std::string("文件未发生变化");

  auto written = target->lookup == platform::Lookup::NoLinks ? platform::replace_resolved_file(path, edited->content)
                                                            : common::replace_user_file(path, edited->content);
  if (!written)
    return fail("写入文件失败: {}", written.error().message);
  return std::move(edited->report);
}

}  // namespace norvel::tools
