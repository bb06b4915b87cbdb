#include "ht_integration/output_files.hpp"

#include "common/text_scan.hpp"
#include "common/utf8.hpp"
#include "ht_integration/detail/text_lines.hpp"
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
  return ht_outputs_dir(config_dir) / (std::string(id) + ".txt");
}

TailResult truncate_output_tail(std::string text, std::size_t limit) {
  auto const lines = detail::split_lines(text);
  auto tail = detail::tail_within(lines, limit);
  return {std::move(tail.text), lines.size(), tail.kept_chars, tail.truncated};
}

std::string elapsed_form(std::chrono::seconds elapsed) {
  auto const s = std::max<std::int64_t>(elapsed.count(), 0);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
}

std::string truncation_note(bool truncated, std::uint64_t lines) {
  if (!truncated) return {};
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
  if (text.empty()) return 0;
  auto n = static_cast<std::uint64_t>(common::count_byte(text, '\n'));
  return text.back() == '\n' ? n : n + 1;
}

namespace {

// Where the character that `block` ends in begins when the block ends before the character
// does; the block's size when it ends on a character boundary (or in bytes that begin none).
std::size_t unfinished_tail(std::string_view block) {
  std::size_t const n = block.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto const c = static_cast<unsigned char>(block[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t const need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

}  // namespace

// An output file holds everything a long command printed; reading it whole to count its lines
// held the reply of a finished command up for as long as copying it took.
std::optional<std::uint64_t> count_output_file_lines(std::filesystem::path const& file) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!f) return std::nullopt;
  std::array<char, 65536 + 3> buffer;
  std::size_t carried = 0;  // bytes of an unfinished character, moved to the buffer's front
  std::uint64_t newlines = 0;
  char last = '\n';
  bool any = false;
  for (;;) {
    std::size_t const got = std::fread(buffer.data() + carried, 1, buffer.size() - carried, f.get());
    if (got == 0) {
      if (std::ferror(f.get()) || carried > 0) return std::nullopt;
      break;
    }
    std::string_view const read(buffer.data() + carried, got);
    newlines += static_cast<std::uint64_t>(common::count_byte(read, '\n'));
    last = read.back();
    any = true;
    std::string_view const block(buffer.data(), carried + got);
    std::size_t const whole = unfinished_tail(block);
    if (!common::is_valid_utf8(block.substr(0, whole))) return std::nullopt;
    carried = block.size() - whole;
    std::copy(block.begin() + static_cast<long>(whole), block.end(), buffer.begin());
  }
  if (!any) return 0;
  return last == '\n' ? newlines : newlines + 1;
}

}  // namespace norvel::terminal
