// Reading a session's output and status for the viewer.
#include "ht_integration/session_manager.hpp"

namespace norvel::terminal {

// The output file wins whenever it exists, so a session that has left the table can still be
// viewed; the table is asked only when there is no file. A file that cannot be indexed or opened
// gives an error and does not fall back to the snapshot.
boost::asio::awaitable<SessionResult<SessionOutput>> SessionManager::read_session_output(std::string id) {
  auto const file = output_file_path(id);
  std::error_code ec;
  std::shared_ptr<OutputSource const> source;
  if (file && std::filesystem::exists(*file, ec)) {
    // The index tells the lines; nothing of the text is read here.
    auto job = [outputs = outputs_, f = *file]() -> Result<std::shared_ptr<OutputSource const>> {
      auto index = outputs->index_of(f);
      if (!index) return index.error();
      auto opened = OutputSource::of_file(f, std::move(*index));
      if (!opened) return opened.error();
      return std::make_shared<OutputSource const>(std::move(*opened));
    };
    // The job holds its own copies of the store pointer and the path, and runs on the blocking
    // pool because file access would hold up a runtime worker.
    Result<std::shared_ptr<OutputSource const>> read = co_await runtime().blocking().run(std::move(job));
    if (!read) co_return SessionError::internal("读取输出文件失败: " + read.error().message);
    source = std::move(*read);
  } else {
    std::optional<SessionLookup> found = co_await lookup(id);
    if (!found) co_return SessionError::not_found("会话 " + id + " 的输出文件不存在");
    CommandSender commands = std::move(found->commands);
    std::optional<StatusSnapshot> snap = co_await request_snapshot(std::move(commands));
    // A session that gives no snapshot yields an empty text, not an error.
    source = std::make_shared<OutputSource const>(OutputSource::of_text(snap ? std::move(snap->output) : std::string()));
  }
  SessionOutput out;
  // Counted before the move below, which leaves `source` null.
  out.total_lines = source->counts().lines();
  out.source = std::move(source);
  co_return out;
}

boost::asio::awaitable<std::string> SessionManager::session_status_text(std::string id) {
  SessionState state = co_await session_state(std::move(id));
  co_return std::move(state.text);
}

// Asks three places in turn: the live actor, the remembered exit codes, then the output file. An
// actor that has ended gives neither a snapshot nor silence, so it falls through to the later two.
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
    // The block releases the mutex before the co_await below, after which the coroutine may resume
    // on another thread.
    std::lock_guard lock(finished_mutex_);
    if (auto it = finished_codes_.find(id); it != finished_codes_.end())
      co_return SessionState{"Completed", it->second};
  }
  // A file that can be read as the output's text, found by its index without reading it whole.
  std::optional<std::filesystem::path> file = output_file_path(id);
  // Only the presence of a count matters: an empty file with 0 lines still reads as "Exited".
  std::optional<std::uint64_t> const lines = co_await output_file_lines(std::move(file));
  co_return SessionState{lines ? "Exited" : "Unknown", std::nullopt};
}

void SessionManager::remember_final_status(std::string const& id, SessionStatus const& status) {
  constexpr std::size_t kRemembered = 4096;
  if (status.kind != SessionStatus::Kind::Completed) return;
  std::lock_guard lock(finished_mutex_);
  // An id is queued only when new, so map and queue hold the same ids; a repeat updates the code
  // but keeps its age. The 4097th distinct id pushes out the oldest.
  if (finished_codes_.insert_or_assign(id, status.exit_code).second) finished_order_.push_back(id);
  while (finished_order_.size() > kRemembered) {
    finished_codes_.erase(finished_order_.front());
    finished_order_.pop_front();
  }
}

}  // namespace norvel::terminal
