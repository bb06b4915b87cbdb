// Where session output files live, how a long output is cut to its tail, and the two reply forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::terminal {

inline constexpr std::size_t kOutputTailChars = 5000;

// The configuration folder joined with "ht_outputs", else the system temporary folder joined
// with "norvel_desktop" and "ht_outputs". Creates nothing.
std::filesystem::path ht_outputs_dir(std::optional<std::filesystem::path> const& config_dir);

// None for an id that is not one plain file name (holding "\", "/" or ":", or "." or "..").
std::optional<std::filesystem::path> output_file_path(
    std::optional<std::filesystem::path> const& config_dir, std::string_view session_id);

struct TailResult {
  std::string text;
  std::uint64_t total_lines = 0;
  std::uint64_t kept_chars = 0;
  bool truncated = false;
};

TailResult truncate_output_tail(std::string text, std::size_t limit);

// 7s, 1m05s, 1h02m.
std::string elapsed_form(std::chrono::seconds elapsed);

// "\n\n[输出共 {lines} 行，本次返回末尾约 5000 字符，内容过多已截断]" when truncated, else empty.
std::string truncation_note(bool truncated, std::uint64_t lines);

std::string format_finished_result(std::string_view session_id, std::int32_t exit_code,
                                   std::chrono::seconds elapsed, std::uint64_t lines,
                                   std::string_view output, std::string_view note);

std::string append_ht_hint(std::string_view session_id, std::string_view status,
                           std::chrono::seconds elapsed, std::uint64_t lines,
                           std::string_view output, std::string_view note, bool watched);

// Lines of a whole output file's text: LF ends a line, a final LF starts none.
std::uint64_t count_file_lines(std::string_view text);

// count_file_lines of the file's text, read in blocks; none when the file cannot be read or is
// not UTF-8.
std::optional<std::uint64_t> count_output_file_lines(std::filesystem::path const& file);

}  // namespace norvel::terminal
