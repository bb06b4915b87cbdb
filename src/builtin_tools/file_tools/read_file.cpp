/*
 * Turns a path and an optional range into numbered lines of a decoded text file. The entry is
 * looked up, read within the size limit and decoded; then the range is parsed, the text is split
 * into lines, and render() takes lines until the character budget is spent. The lines are views
 * into the decoded string, so that string must outlive the rendering.
 */
#include "builtin_tools/file_tools/read_file.hpp"

#include "builtin_tools/file_tools/detail/file_io.hpp"
#include "builtin_tools/path_constraints.hpp"
#include "builtin_tools/file_tools/detail/similar_files.hpp"
#include "builtin_tools/file_tools/detail/text_decode.hpp"
#include "builtin_tools/file_tools/detail/utf8.hpp"
#include "builtin_tools/text/file_limits.hpp"
#include "builtin_tools/text/text_utils.hpp"
#include "builtin_tools/text/tool_args.hpp"
#include "builtin_tools/text/unicode_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace norvel::tools {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCharBudget = 5000;
constexpr std::size_t kCutMarkChars = 3;  // "..."

// `start` and `end` are 1-based, both included, and filled in just for `lines`; parse_window()
// guarantees 1 <= start <= end there, but `end` may lie beyond the file.
struct Window {
  enum class Kind { head, tail, lines } kind = Kind::head;
  std::uint64_t start = 0, end = 0;
};

// An optional "+" and decimal digits, within 64 bits.
std::optional<std::uint64_t> parse_line_number(std::string_view text) {
  text = trim_unicode(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto const digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, since unsigned overflow would wrap without a sign: value *
    // 10 + digit fits exactly when value is at most (UINT64_MAX - digit) / 10.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<Window> parse_window(nlohmann::json const& args) {
  std::string raw = "head";
  if (args.is_object()) {
    auto it = args.find("range");
    // A `range` that is not a string is passed over, which leaves the default "head".
    if (it != args.end() && it->is_string()) raw = it->get<std::string>();
  }
  std::string_view const trimmed = trim_unicode(raw);
  if (trimmed.empty() || trimmed == "head") return Window{};
  if (trimmed == "tail") return Window{Window::Kind::tail};
  // Splits at the first dash: "-5" fails on its empty start, "5-" on its empty end, and "1-2-3" on
  // the end "2-3".
  std::size_t const dash = trimmed.find('-');
  if (dash == std::string_view::npos)
    return fail("range 格式错误: {}，应为 head / tail / \"N-M\"（如 \"100-200\"）", raw);
  std::string_view const left = trimmed.substr(0, dash);
  std::string_view const right = trimmed.substr(dash + 1);
  auto const start = parse_line_number(left);
  if (!start) return fail("range 起始行号无法解析: {}", left);
  auto const end = parse_line_number(right);
  if (!end) return fail("range 结束行号无法解析: {}", right);
  if (*start == 0 || *end == 0) return fail("range 行号必须 ≥ 1（1-indexed）");
  if (*end < *start) return fail("range 起始行号 {} 大于结束行号 {}", *start, *end);
  return Window{Window::Kind::lines, *start, *end};
}

// Pieces between line feeds; a carriage return stays with its line, and the empty piece after
// a final line feed is no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": a blank line inside the text counts. Empty text gives no
  // lines.
  while (start < text.size()) {
    std::size_t const nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::size_t digits(std::uint64_t n) { return fmt::formatted_size("{}", n); }

Error not_found(std::string const& path_text, FileToolContext const& ctx) {
  // Declared outside the `if` because the folder scope below gets a pointer to it, which must stay
  // valid during the search.
  std::optional<common::HeldState> held;
  if (ctx.readable_folders) held = common::HeldState::of(common::client_state());
  auto const suggestions =
      detail::similar_files(path_text, detail::FolderScope(ctx.readable_folders, held ? &*held : nullptr));
  if (suggestions.empty()) return fail("文件不存在: {}\n{}", path_text, path_diagnostics(path_text));
  return fail("文件不存在: {}\n{}\n\n你是否要找以下文件？\n{}", path_text, path_diagnostics(path_text),
              fmt::join(suggestions, "\n"));
}

struct ShownLine {
  std::size_t number;
  std::string_view text;
  std::string cut;  // set when the line was shortened
  std::string_view shown() const { return cut.empty() ? text : std::string_view(cut); }
};

// Needs at least one line. Then `asked` is at least 1 and the first pass of the loop stores a
// line, whole or shortened, so front() and back() below have something to return.
std::string render(std::vector<std::string_view> const& lines, std::string_view decoded, Window const& window) {
  std::size_t const total = lines.size();
  if (window.kind == Window::Kind::lines && window.start > total)
    return fmt::format("Error: 起始行号 {} 超出文件总行数 {}", window.start, total);

  std::size_t first = 0, last = total;  // candidate indices [first, last)
  if (window.kind == Window::Kind::lines) {
    first = static_cast<std::size_t>(window.start - 1);
    // An end past the file is clamped: "90-200" in a file of 120 lines gives the indices [89,
    // 120), so 31 lines are asked for.
    last = static_cast<std::size_t>(std::min<std::uint64_t>(window.end, total));
  }
  std::size_t const asked = last - first;
  // The widest line number plus the three characters of " | ": in a file of 250 lines each line is
  // charged 6 characters on top of its text.
  std::size_t const overhead = digits(total) + 3;
  bool const backwards = window.kind == Window::Kind::tail;

  std::vector<ShownLine> shown;
  bool cut = false;
  std::size_t used = 0;
  for (std::size_t k = 0; k < asked; ++k) {
    // A tail is collected from the last line upwards, so that the budget drops the earlier lines
    // and not the end of the file.
    std::size_t const index = backwards ? last - 1 - k : first + k;
    std::string_view const text = lines[index];
    std::size_t const cost = count_scalar_values(text) + overhead;
    // A first line that is over the budget alone is shortened, so the answer still shows
    // something. With an overhead of 6, 4991 characters are kept before the "...".
    if (shown.empty() && cost > kCharBudget) {
      std::size_t const keep = kCharBudget > kCutMarkChars + overhead ? kCharBudget - kCutMarkChars - overhead : 0;
      std::string shortened(text.substr(0, detail::prefix_bytes(text, keep)));
      shortened += "...";
      shown.push_back({index + 1, text, std::move(shortened)});
      cut = true;
      break;
    }
    // Stops at the first line that does not fit, even if a shorter one follows: the shown lines
    // stay one unbroken run, as the first-to-last numbers of the closing note require.
    if (used + cost > kCharBudget) break;
    used += cost;
    shown.push_back({index + 1, text, {}});
  }
  if (backwards) std::reverse(shown.begin(), shown.end());

  // After the reversal the last line has the largest number, so its width aligns the whole column.
  std::size_t const width = digits(shown.back().number);
  std::string out;
  std::size_t returned_chars = 0;
  for (auto const& line : shown) {
    out += fmt::format("{:>{}} | {}\n", line.number, width, line.shown());
    returned_chars += count_scalar_values(line.shown());
  }
  // Compared with what was asked, not with the whole file: a complete "100-200" gets no note,
  // while a head or tail asks for the whole file and gets one as soon as a line is missing.
  if (cut || shown.size() < asked)
    out += fmt::format("\n[文件共 {} 行 / {} 字符，本次返回 {}-{} 行 / {} 字符，内容过多已截断]", total,
                       count_scalar_values(decoded), shown.front().number, shown.back().number,
                       returned_chars);
  return out;
}

}  // namespace

Result<std::string> read_file_execute(nlohmann::json const& args, FileToolContext const& ctx) {
  auto path_text = require_string_arg(args, "path");
  if (!path_text) return path_text.error();
  auto target = tool_target(*path_text, ctx.limits, false);
  if (!target) return target.error();

  auto const status = platform::entry_status(target->path, target->lookup);
  if (!status || status->kind == platform::EntryKind::Missing) return not_found(*path_text, ctx);
  if (status->kind == platform::EntryKind::Other) return fail("读取文件失败: {}", platform::kNotRegularFile);
  std::uint64_t const limit = ctx.whole_file_limit;
  // A size already known to be too large saves the read. The read has the same bound for a file
  // that grew in the meantime, and its empty result is reported without a size.
  if (status->kind == platform::EntryKind::Regular && status->size > limit) return fail(file_too_large(status->size, limit));
  auto bytes = platform::read_regular_file_within(target->path, target->lookup, static_cast<std::size_t>(limit));
  if (!bytes) return fail("读取文件失败: {}", bytes.error().message);
  if (!*bytes) return fail(file_too_large(std::nullopt, limit));
  std::string const decoded = detail::decode_text_file(**bytes);
  // The decoded string stands on its own, so the raw bytes are freed before the output is built.
  bytes->reset();

  // Parsed after the read, so a missing or unreadable file is reported ahead of a malformed range.
  auto window = parse_window(args);
  if (!window) return window.error();
  auto const lines = split_lines(decoded);
  // An empty file is a success with empty text, and render() cannot work without a line.
  if (lines.empty()) return std::string();
  return render(lines, decoded, *window);
}

}  // namespace norvel::tools
