/*
 * Collects search results under fixed budgets and renders them as text with a notice when
 * something was left out. Matches keep being counted after a budget is spent, so the notice can
 * set the number shown against the number found. Callers add results one by one, set `timed_out`
 * if the search was cut short, then ask for the output.
 */
#include "builtin_tools/file_tools/detail/grep_output.hpp"

#include "builtin_tools/file_tools/grep_truncation_notice.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace norvel::tools::detail {

void NameResults::add(std::string shown_path) {
  ++matched_;
  if (shown_.size() < kFileBudget) shown_.push_back(std::move(shown_path));
}

std::string NameResults::output(unsigned limit_seconds) const {
  if (shown_.empty() && matched_ == 0) return "未找到匹配文件";
  std::string out = fmt::format("{}", fmt::join(shown_, "\n"));
  if (timed_out)
    out += fmt::format(
        "\n\n⚠️ 搜索超过 {} 秒已中断（展示 {} 个文件；已扫描到的匹配共约 {} 个文件，可能还有未扫描的）。\n"
        "提示：缩小搜索路径或细化 file_pattern。",
        limit_seconds, shown_.size(), matched_);
  else if (matched_ > shown_.size())
    out += fmt::format(
        "\n\n⚠️ 搜索结果已截断（展示前 {} 个文件；共匹配 {} 个文件）。\n"
        "提示：使用更精确的 file_pattern 缩小范围。",
        shown_.size(), matched_);
  return out;
}

void ContentResults::add(std::string const& shown_path, FileMatches const& matches, bool single_file) {
  if (matches.status != FileMatches::Status::searched || matches.total == 0) return;
  // Counted before the budget check so that files without a block still enter the total.
  ++files_with_matches_;
  if (budgets_spent()) return;
  std::size_t const remaining = kLineBudget - lines_shown_;
  // In a folder search a file gets a third of the lines left, at least 10 but never more than
  // remain. Files with plenty of matches get 33, 22, 15, 10, 10 and 10 lines, which uses up the
  // 100.
  std::size_t const limit =
      single_file ? remaining : std::min(std::max<std::size_t>(remaining / 3, 10), remaining);
  // `first` may hold fewer lines than `total` counts, so its size also bounds the loop below.
  std::size_t const shown = std::min({limit, matches.total, matches.first.size()});
  std::string block = shown_path + "\n";
  for (std::size_t i = 0; i < shown; ++i)
    block += fmt::format("  L{}: {}\n", matches.first[i].number, matches.first[i].text);
  std::size_t const total = matches.total;
  if (total > shown) {
    if (total <= kPerFileCeiling && !single_file)
      block += fmt::format("  (本文件还有 {} 行未展示 / 共 {} 行；可单独传 path=\"{}\" 完整查看)\n",
                           total - shown, total, shown_path);
    else
      block += fmt::format("  (⚠ 本文件命中 {} 行超出单文件展示上限 {}，建议 regex 加约束精确化后重试)\n",
                           total, single_file ? kLineBudget : kPerFileCeiling);
  }
  blocks_.push_back(std::move(block));
  lines_shown_ += shown;
}

std::string ContentResults::output(unsigned limit_seconds) const {
  if (blocks_.empty() && files_with_matches_ == 0) return "未找到匹配结果";
  std::string out = fmt::format("{}", fmt::join(blocks_, "\n\n"));
  out += grep_truncation_notice(static_cast<unsigned>(blocks_.size()),
                                static_cast<unsigned>(files_with_matches_),
                                static_cast<unsigned>(lines_shown_), timed_out, limit_seconds);
  return out;
}

}  // namespace norvel::tools::detail
