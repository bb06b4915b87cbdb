// Reading a session's output and status for the viewer.
#include "common/fs_utils.hpp"
#include "ht_integration/detail/text_lines.hpp"
#include "ht_integration/session_manager.hpp"

namespace norvel::terminal {

namespace {
constexpr std::size_t kMaxViewLines = 10'000'000;
}

boost::asio::awaitable<SessionResult<SessionOutput>> SessionManager::read_session_output(std::string id) {
  auto const file = output_file_path(id);
  std::error_code ec;
  std::string text;
  if (file && std::filesystem::exists(*file, ec)) {
    auto job = [f = *file] { return common::read_utf8_file(f); };
    Result<std::string> read = co_await runtime().blocking().run(std::move(job));
    if (!read) co_return SessionError::internal("读取输出文件失败: " + read.error().message);
    text = std::move(*read);
  } else {
    std::optional<SessionLookup> found = co_await lookup(id);
    if (!found) co_return SessionError::not_found("会话 " + id + " 的输出文件不存在");
    CommandSender commands = std::move(found->commands);
    std::optional<StatusSnapshot> snap = co_await request_snapshot(std::move(commands));
    if (snap) text = std::move(snap->output);
  }
  auto const lines = detail::split_lines(text);
  SessionOutput out;
  out.total_lines = lines.size();
  std::size_t const kept = std::min(lines.size(), kMaxViewLines);
  for (std::size_t i = 0; i < kept; ++i) {
    if (i) out.text += '\n';
    out.text += lines[i];
  }
  co_return out;
}

boost::asio::awaitable<std::string> SessionManager::session_status_text(std::string id) {
  std::optional<SessionLookup> found = co_await lookup(id);
  if (found) {
    CommandSender commands = std::move(found->commands);
    std::optional<StatusSnapshot> snap = co_await request_snapshot(std::move(commands));
    if (snap) co_return snap->status.display();
  }
  std::optional<std::filesystem::path> file = output_file_path(id);
  std::optional<std::string> text = co_await read_text_file(std::move(file));
  co_return text ? "Exited" : "Unknown";
}

}  // namespace norvel::terminal
