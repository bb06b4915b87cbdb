// The body of ht_view_output: a window of a session's numbered output lines under a short header.
#include "ht_integration/terminal_tools.hpp"

#include "ht_integration/output_view.hpp"
#include "ht_integration/tools/tool_args.hpp"
#include "ht_integration/tools/view_range.hpp"
#include "runtime/block_on.hpp"

namespace norvel::terminal {

namespace {

// Counted in characters of line text. describe_range spells out the same 5000 in its replies, so
// the two must change together.
constexpr std::size_t kViewBudget = 5000;

// Width in decimal digits: 0 gives 1, 1000 gives 4.
std::size_t digits(std::uint64_t n) { return fmt::format("{}", n).size(); }

// Fetches the output and the state, has the window selected on the blocking pool, then builds the
// reply in order: header, numbered lines, closing note. A failure in either read returns an error
// under the same prefix.
boost::asio::awaitable<Result<std::string>> view_output_blocking(std::shared_ptr<SessionManager> manager,
                                                                 ViewRange range, std::string id,
                                                                 std::optional<std::string> keyword) {
  auto output = co_await manager->read_session_output(id);
  if (!output) co_return fail("读取会话输出失败: {}", output.error().display());
  // Output and state come from two separate awaits, so a running session may move on between them
  // and the status can be newer than the line count.
  SessionManager::SessionState const state = co_await manager->session_state(id);

  std::uint64_t const n = output->total_lines;
  std::uint64_t const total_chars = output->source->counts().chars;
  // Only what the window and the budget need is read.
  auto job = [source = output->source, range, keyword] { return view_output(*source, range, keyword, kViewBudget); };
  // Reading the source may block, so it runs on the blocking pool instead of holding up the
  // coroutine's thread. The job has its own copies of the range and keyword, which are still
  // needed below.
  Result<OutputView> viewed = co_await manager->runtime().blocking().run(std::move(job));
  if (!viewed)
    co_return fail("读取会话输出失败: {}",
                   SessionError::internal("读取输出文件失败: " + viewed.error().message).display());

  std::string reply = fmt::format("会话ID: {}\n状态: {}\n", id, state.text);
  if (state.exit_code) reply += fmt::format("退出码: {}\n", *state.exit_code);
  if (manager->watches().is_watched(id))
    reply += "(后台监护中: 再次等待输入或命令结束时会主动通知你，无需用 ht_view_output 主动轮询)\n";
  reply += fmt::format("总行数: {}\n", n);
  // With no lines there is no window to describe, so the reply ends before first and last are
  // used.
  if (n == 0) {
    reply += "显示: (空)\n\n--- 内容 ---\n";
    co_return reply;
  }

  std::uint64_t const first = viewed->first, last = viewed->last;
  std::size_t const window_count = static_cast<std::size_t>(viewed->window_count);
  auto const& selected = viewed->selected;
  std::string const described = describe_range(range, first, last);

  reply += fmt::format("显示: {}\n", described);
  if (keyword)
    reply += fmt::format("匹配: 区间内 {} 行，本次返回 {} 行 (关键词 \"{}\")\n", viewed->matched,
                         selected.lines.size(), *keyword);
  reply += "\n--- 内容 ---\n";
  // Must come before the code below, which calls front() and back() on the lines; on an empty
  // vector those are undefined.
  if (selected.lines.empty()) {
    reply += keyword ? "(无匹配行)\n" : "(空)\n";
    co_return reply;
  }
  std::size_t const width = digits(selected.lines.back().number);
  for (auto const& l : selected.lines) reply += fmt::format("{:>{}}| {}\n", l.number, width, l.text);
  // A cut reply says how much was returned, worded by line range without a keyword and by match
  // count with one. An uncut reply gets a closing note only when a keyword was given.
  if (selected.truncated && !keyword)
    reply += fmt::format("\n[输出共 {} 行 / {} 字符，本次返回 {}-{} 行 / {} 字符，内容过多已截断]\n", n,
                         total_chars, selected.lines.front().number, selected.lines.back().number,
                         selected.chars);
  else if (selected.truncated)
    reply += fmt::format("\n[区间 {} 命中 keyword \"{}\" {} 行，本次返回 {} 行 / {} 字符，内容过多已截断]\n",
                         described, *keyword, viewed->matched, selected.lines.size(), selected.chars);
  else if (keyword)
    reply += fmt::format("\n[区间 {} 共 {} 行，命中 {} 行，本次返回 {} 行 / {} 字符]\n", described,
                         window_count, viewed->matched, selected.lines.size(), selected.chars);
  co_return reply;
}

}  // namespace

Result<std::string> ht_view_output_execute(std::shared_ptr<SessionManager> const& manager,
                                           nlohmann::json const& args) {
  auto id = detail::require_str_arg(args, "ht_session_id");
  if (!id) return id.error();
  // A missing range, or one that is not a string, becomes "tail"; a string that does not parse is
  // an error, returned before the session is touched.
  std::string const range_text = detail::string_arg(args, "range").value_or("tail");
  auto keyword = detail::non_empty_string_arg(args, "keyword");
  auto range = parse_view_range(range_text);
  if (!range) return range.error();
  return runtime::block_on(manager->runtime(),
                           view_output_blocking(manager, *range, std::move(*id), std::move(keyword)));
}

Result<std::string> ht_view_output_execute(nlohmann::json const& args) {
  return ht_view_output_execute(SessionManager::global(), args);
}

}  // namespace norvel::terminal
