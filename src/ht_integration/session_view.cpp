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
  SessionState state = co_await session_state(std::move(id));
  co_return std::move(state.text);
}

boost::asio::awaitable<SessionManager::SessionState> SessionManager::session_state(std::string id) {
  std::optional<SessionLookup> found = co_await lookup(id);
  if (found) {
    CommandSender commands = std::move(found->commands);
    SnapshotAnswer answer = co_await ask_snapshot(std::move(commands));
    if (answer.snapshot) {
      SessionStatus const& status = answer.snapshot->status;
      co_return SessionState{status.display(),
                             status.kind == SessionStatus::Kind::Completed ? std::optional<int>(status.exit_code)
                                                                           : std::nullopt};
    }
    // Still in the table and alive, only slow to answer: it runs.
    if (answer.silent) co_return SessionState{"Running", std::nullopt};
  }
  {
    std::lock_guard lock(finished_mutex_);
    if (auto it = finished_codes_.find(id); it != finished_codes_.end())
      co_return SessionState{"Completed", it->second};
  }
  std::optional<std::filesystem::path> file = output_file_path(id);
  std::optional<std::string> text = co_await read_text_file(std::move(file));
  co_return SessionState{text ? "Exited" : "Unknown", std::nullopt};
}

void SessionManager::remember_final_status(std::string const& id, SessionStatus const& status) {
  constexpr std::size_t kRemembered = 4096;
  if (status.kind != SessionStatus::Kind::Completed) return;
  std::lock_guard lock(finished_mutex_);
  if (finished_codes_.insert_or_assign(id, status.exit_code).second) finished_order_.push_back(id);
  while (finished_order_.size() > kRemembered) {
    finished_codes_.erase(finished_order_.front());
    finished_order_.pop_front();
  }
}

}  // namespace norvel::terminal
