/*
 * Builds the paths of session output files and the texts of the replies about them. An id becomes
 * a path only after output_file_path has refused separators and the dot names. For a reply, a long
 * output is cut to its tail, truncation_note words the cut, and one of the two formatters joins
 * the parts with the elapsed time. Line totals follow one rule whether they come from a text in
 * memory or from a file.
 */
#include "ht_integration/output_files.hpp"

#include "common/text_scan.hpp"
#include "common/utf8.hpp"
#include "ht_integration/detail/text_lines.hpp"
#include "ht_integration/output_index.hpp"
#include "platform/known_folders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

namespace norvel::terminal {

std::filesystem::path ht_outputs_dir(std::optional<std::filesystem::path> const& config_dir) {
  if (config_dir) return *config_dir / "ht_outputs";
  return platform::temp_dir() / "norvel_desktop" / "ht_outputs";
}

std::optional<std::filesystem::path> output_file_path(
    std::optional<std::filesystem::path> const& config_dir, std::string_view id) {
  if (id == "." || id == ".." || id.find_first_of("\\/:") != std::string_view::npos)
    return std::nullopt;
  // An empty id would name the folder itself.
  if (id.empty()) return std::nullopt;
  // The suffix is appended, not set with replace_extension, so an id with a dot keeps its whole
  // name: "a.b" gives "a.b.txt", not "a.txt".
  return ht_outputs_dir(config_dir) / (std::string(id) + ".txt");
}

TailResult truncate_output_tail(std::string text, std::size_t limit) {
  auto const lines = detail::split_lines(text);
  auto tail = detail::tail_within(lines, limit);
  // The line total is that of the whole text, while kept_chars describes only the tail.
  return {std::move(tail.text), lines.size(), tail.kept_chars, tail.truncated};
}

std::string elapsed_form(std::chrono::seconds elapsed) {
  // A negative duration counts as zero. Units are cut, not rounded: 3725 seconds give 1h02m and
  // the last 5 seconds are dropped.
  auto const s = std::max<std::int64_t>(elapsed.count(), 0);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
}

std::string truncation_note(bool truncated, std::uint64_t lines) {
  if (!truncated) return {};
  // The note names kOutputTailChars, so it fits only a text that was cut with that limit.
  return fmt::format("\n\n[输出共 {} 行，本次返回末尾约 {} 字符，内容过多已截断]", lines, kOutputTailChars);
}

std::string format_finished_result(std::string_view session_id, std::int32_t exit_code,
                                   std::chrono::seconds elapsed, std::uint64_t lines,
                                   std::string_view output, std::string_view note) {
  return fmt::format("会话ID: {}\n退出码: {}\n已运行: {}\n总行数: {}\n输出:\n{}{}", session_id,
                     exit_code, elapsed_form(elapsed), lines, output, note);
}

std::string append_ht_hint(std::string_view session_id, std::string_view status,
                           std::chrono::seconds elapsed, std::uint64_t lines,
                           std::string_view output, std::string_view note, bool watched) {
  // A prefix test, so a status with further detail after this word still counts as waiting.
  bool const waiting = status.starts_with("WaitingInput");
  std::string_view hint;
  if (waiting && !watched)
    hint = "提示: 命令已暂停，正在等待终端输入。请判断应输入什么并用 ht_send_input 发送。";
  else if (waiting)
    hint = "提示: 命令已暂停，正在等待终端输入。请判断应输入什么并用 ht_send_input "
           "发送；若暂时无法提供（如需先询问用户），后台监护会在终端状态变化或命令结束时主动通知你，无需用 "
           "ht_view_output 主动轮询。";
  else if (!watched)
    hint = "提示: 命令仍在运行。";
  else
    hint = "提示: 命令仍在运行，已转入后台。系统会自动汇报进展，无需用 ht_view_output "
           "主动轮询，若无其他事可以结束本次聊天、等命令结束时主动通知唤醒你。";
  return fmt::format(
      "会话ID: {}\n状态: {}\n已运行: {}\n总行数: {}\n当前输出:\n{}\n\n{}\n  - "
      "ht_view_output(ht_session_id=\"{}\") 查看最新输出（默认 tail；支持 range=\"head\"/\"100-300\" 与 "
      "keyword 过滤）\n  - ht_send_input(ht_session_id=\"{}\") 发送输入；special_key=C-c 直接销毁整个 "
      "session（不可恢复）{}",
      session_id, status, elapsed_form(elapsed), lines, output, hint, session_id, session_id, note);
}

std::uint64_t count_file_lines(std::string_view text) {
  // back() on an empty text is undefined, so this case must leave first.
  if (text.empty()) return 0;
  auto n = static_cast<std::uint64_t>(common::count_byte(text, '\n'));
  // "a\nb" has one line feed and two lines; "a\nb\n" has two of each.
  return text.back() == '\n' ? n : n + 1;
}

std::optional<std::uint64_t> count_output_file_lines(std::filesystem::path const& file) {
  // Reads the file afresh; the reason for a failure is dropped here, so call index_file directly
  // where it matters.
  auto index = index_file(file);
  if (!index) return std::nullopt;
  return index->counts().lines();
}

}  // namespace norvel::terminal
