/*
 * Chooses one closing message for a content search from its counts. The checks run in order and
 * the first that holds wins: time limit, files left out, line budget used up. When none holds the
 * result is an empty string.
 */
#include "builtin_tools/file_tools/grep_truncation_notice.hpp"

#include <fmt/format.h>

namespace norvel::tools {

std::string grep_truncation_notice(unsigned files_shown, unsigned files_with_matches,
                                   unsigned lines_shown, bool timed_out, unsigned limit_seconds) {
  constexpr unsigned kFileBudget = 50;
  constexpr unsigned kLineBudget = 100;
  if (timed_out)
    return fmt::format(
        "\n\n⚠️ 搜索超过 {} 秒已中断（展示 {} 个文件 / {} 行；已扫描到的匹配共约 {} 个文件，可能还有未扫描的）。\n"
        "提示：缩小搜索路径或细化 file_pattern / 正则。",
        limit_seconds, files_shown, lines_shown, files_with_matches);
  bool const more_files = files_with_matches > files_shown;
  // With 50 of 80 files shown in 60 lines, lines were still to spare, so the file budget is named.
  // At 100 lines the next branch names the line budget and the 30 files left.
  if (more_files && lines_shown < kLineBudget)
    return fmt::format(
        "\n\n⚠️ 搜索结果已截断（文件数超上限 {}：展示前 {} 个 / 共匹配 {} 个文件）。\n"
        "提示：用更精确的 file_pattern 或 regex 缩小命中范围。",
        kFileBudget, files_shown, files_with_matches);
  if (more_files)
    return fmt::format(
        "\n\n⚠️ 搜索结果已截断（展示 {} / {} 个文件，{} 行匹配；已耗尽 {} 行预算，还有约 {} 个文件未展示）。\n"
        "提示：用更精确的 regex 或 file_pattern 分批检索，或对感兴趣的文件单独 grep。",
        files_shown, files_with_matches, lines_shown, kLineBudget, files_with_matches - files_shown);
  if (lines_shown >= kLineBudget)
    return fmt::format(
        "\n\n⚠️ 行预算耗尽（{} 行）：{} 个文件已全部计入；若有段尾标注『还有 N 行未展示』的文件，可单独传 path 完整查看。\n"
        "提示：regex 精确化可显著降低单文件命中数。",
        kLineBudget, files_shown);
  return {};
}

}  // namespace norvel::tools
