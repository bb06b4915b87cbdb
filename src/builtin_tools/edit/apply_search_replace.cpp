/*
 * Applies a diff of SEARCH/REPLACE blocks to a text held in memory. The diff is parsed, the blocks
 * are sorted by where they belong in the unmodified text, and an edit session applies them one
 * after another while collecting a report line for each. If no block succeeds the report becomes
 * the error; if at least one does, the edited text is returned with the report, including any
 * failures. Sorting must precede applying, because the session shifts later line numbers by what
 * earlier blocks changed.
 */
#include "builtin_tools/edit/apply_search_replace.hpp"

#include "builtin_tools/edit/detail/edit_session.hpp"
#include "builtin_tools/edit/detail/exact_search.hpp"
#include "builtin_tools/edit/edit_blocks.hpp"
#include "builtin_tools/edit/fuzzy_match.hpp"
#include "builtin_tools/text/text_utils.hpp"
#include "builtin_tools/text/unicode_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace norvel::tools {
namespace {

// The largest key, so blocks without a known place sort behind all the others.
constexpr std::uint64_t kNoPlace = std::numeric_limits<std::uint64_t>::max();

struct Ordered {
  std::size_t index;
  std::uint64_t key;
};

// Blocks are applied top to bottom as they stand in the file as read, so that line numbers of
// later blocks can be shifted by what earlier ones added or removed.
std::vector<Ordered> order_blocks(std::vector<EditBlock> const& blocks, detail::FileLines const& lines,
                                  double threshold) {
  std::vector<Ordered> order;
  // A lone block has nothing to be ordered against; its key would only cost a search.
  if (blocks.size() == 1) return {{0, kNoPlace}};
  order.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto const& b = blocks[i];
    std::uint64_t key = kNoPlace;
    if (b.start_line != 0) {
      key = b.start_line;
    } else {
      auto s = unescape_markers(b.search);
      if (!is_blank(s)) {
        // Search text copied with line-number prefixes would not resemble the file, so the
        // prefixes go before the search.
        if (has_line_number_prefixes(s)) s = strip_line_number_prefixes(s, false);
        if (!s.empty()) {
          auto const m = detail::find_best_match(lines, s, 0, lines.size());
          // A match below the threshold is no guide to position; such a block keeps the last-place
          // key.
          if (m.place >= 0 && m.score >= threshold) key = static_cast<std::uint64_t>(m.place) + 1;
        }
      }
    }
    order.push_back({i, key});
  }
  // Stability keeps blocks with equal keys, including all the unplaced ones, in the order of the
  // diff.
  std::stable_sort(order.begin(), order.end(),
                   [](Ordered const& a, Ordered const& b) { return a.key < b.key; });
  return order;
}

std::string join(std::vector<std::string> const& parts, std::string_view sep) {
  std::string out;
  std::size_t total = 0;
  for (auto const& p : parts) total += p.size() + sep.size();
  out.reserve(total);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Suppose the search starts with 4 spaces and the matched file line with 8. A replacement line
// indented by 4 then gets 8, one indented by 6 gets 10, and one indented by 2 gets 6. Only the
// first lines of `matched` and `search` are consulted; a missing one counts as unindented.
std::vector<std::string> reindent_replacement(std::vector<std::string> const& matched,
                                              std::vector<std::string> const& search,
                                              std::vector<std::string> const& replace) {
  std::vector<std::string> out;
  if (replace.empty()) return out;
  std::string_view const s0 = search.empty() ? std::string_view{} : std::string_view{search[0]};
  std::string_view const m0 = matched.empty() ? std::string_view{} : std::string_view{matched[0]};
  std::size_t const base = leading_whitespace_length(s0);
  std::string_view const target = m0.substr(0, leading_whitespace_length(m0));
  out.reserve(replace.size());
  for (auto const& x : replace) {
    std::string_view const line = x;
    std::size_t const w = leading_whitespace_length(line);
    std::string indent;
    if (w < base) {
      // The line sits further left than the search's first line, so the target indentation is
      // shortened by the same amount. If there is not that much to remove, the line starts at
      // column zero.
      std::size_t const cut = base - w;
      if (cut <= target.size()) {
        // Never leave half a multi-byte white-space character behind.
        std::size_t keep = target.size() - cut;
        while (keep > 0 && !is_char_boundary(target, keep)) --keep;
        indent = std::string(target.substr(0, keep));
      }
    } else {
      // Offsets are in bytes. `base` was measured on another line and may fall inside a multi-byte
      // white-space character of this one.
      std::size_t from = base;
      while (from < w && !is_char_boundary(line, from)) ++from;
      indent = std::string(target);
      indent.append(line.substr(from, w - from));
    }
    indent.append(line.substr(w));
    out.push_back(std::move(indent));
  }
  return out;
}

namespace detail {

Result<EditedText> edit_text(std::string_view content, std::string_view diff, double threshold) {
  auto parsed = parse_diff(diff);
  if (!parsed) return parsed.error();
  auto const& blocks = parsed->blocks;

  auto session = std::make_unique<EditSession>(content, threshold);
  // The order is computed once, before the first block changes the session's lines. `rec.index`
  // still names the block's position in the diff.
  for (auto const& rec : order_blocks(blocks, session->lines(), threshold)) session->apply(rec.index, blocks[rec.index]);

  auto const total = blocks.size();
  auto const report_lines = join(session->report(), "\n");
  // One applied block is enough for success; this error is for none at all.
  if (session->successes() == 0) {
    std::string error = fmt::format("所有块均应用失败:\n\n{}\n\n已成功应用: 0/{}\n", report_lines, total);
    if (!session->best_failed_text().empty()) {
      error += fmt::format("\n最相似块 ({}% 相似度) 对应的文件实际内容:\n{}\n", whole_percent(session->best_failed_score()),
                           session->best_failed_text());
    }
    error += "\n提示: 使用 read_file 获取最新文件内容后重试";
    return fail(std::move(error));
  }

  EditedText out;
  auto const& lines = session->lines();
  // The commoner line break of the file is used, and a tie goes to "\n".
  out.pieces = lines.joined(lines.crlf_breaks() > lines.lf_breaks() ? "\r\n" : "\n");
  std::string note;
  auto const repaired = parsed->rewritten_markers + (parsed->appended_closing_marker ? 1 : 0);
  if (repaired != 0) {
    note = fmt::format(
        "\n[注: 已自动修复 {} 处不完整的 diff 标记{}。请在后续调用中输出标准的完整标记行（如 "
        "'>>>>>>> REPLACE'）]",
        repaired, parsed->appended_closing_marker ? "（含结尾缺失的 '>>>>>>> REPLACE'）" : "");
  }
  if (session->failures() > 0) {
    // detect_soft_failure looks for "[警告:" and "块应用失败" in edit_file output, so this wording must
    // keep both phrases.
    out.report = fmt::format("[警告: {} 个块应用失败]\n{}\n已成功应用: {}/{}{}", session->failures(), report_lines,
                             session->successes(), total, note);
  } else {
    out.report = fmt::format("已成功应用所有 {} 个块{}", total, note);
  }
  // Moving the pointer leaves the session object at its address, so whatever in the result refers
  // to it remains valid while the result lives.
  out.session = std::move(session);
  return out;
}

}  // namespace detail

Result<EditOutcome> apply_search_replace_blocks(std::string_view content, std::string_view diff,
                                                double threshold) {
  auto edited = detail::edit_text(content, diff, threshold);
  if (!edited) return edited.error();
  // The pieces are joined into an independent string before `edited`, and the session it owns, is
  // destroyed.
  return EditOutcome{detail::concatenate(edited->pieces), std::move(edited->report)};
}

}  // namespace norvel::tools
