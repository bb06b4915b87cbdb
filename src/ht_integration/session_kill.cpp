// Killing sessions: out of the table, watch stopped, platform told, tree killed, actor shut down.
#include "ht_integration/command_reporter.hpp"
#include "ht_integration/session_manager.hpp"

#include "common/debug_notation.hpp"

#include <spdlog/spdlog.h>

namespace norvel::terminal {

namespace {

// Ends the process tree through its handle and logs which of three outcomes it was: done, tried
// and failed, or no handle to try with. The result goes no further than the log.
void hard_kill(std::string const& session_id, std::shared_ptr<KillHandle> const& handle) {
  bool const present = handle != nullptr;
  bool const done = kill_handle_terminate(handle);
  std::string_view const outcome =
      done ? "完成" : present ? "失败（等 stale 兜底）" : "不可用（协作式关闭兜底）";
  spdlog::info("[SESSION_MGR] kill_session 硬杀{}: session={}", outcome, session_id);
}

}  // namespace

// Expects an entry the caller has already taken out of the table, which makes the caller its only
// owner. The kill is queued and not waited for, so this can return while processes are still
// alive.
boost::asio::awaitable<void> SessionManager::kill_removed(std::string const& session_id, SessionEntry entry) {
  watches_.unregister_watch(session_id);
  if (entry.watch) report_command_state(shared_from_this(), *entry.watch, session_id, "killed");
  // The job carries its own copies of the id and the handle, because it may run after this
  // coroutine and its entry are gone.
  runtime().blocking().post("hard_kill", runtime::detail::UniqueJob([id = session_id, handle = entry.kill_handle] {
                              hard_kill(id, handle);
                            }));
  PtyCommand shutdown = ShutdownCommand{};
  (void)co_await entry.commands.send(std::move(shutdown));
}

// Removal decides who kills: of two calls for one id, only the first gets the entry, and the other
// returns false.
boost::asio::awaitable<bool> SessionManager::kill_session(std::string session_id) {
  std::optional<SessionEntry> entry = co_await remove(session_id);
  if (!entry) co_return false;
  co_await kill_removed(session_id, std::move(*entry));
  co_return true;
}

boost::asio::awaitable<std::vector<std::string>> SessionManager::kill_by_flow_sessions(
    std::vector<std::string> flow_session_ids) {
  std::vector<std::string> killed;
  std::vector<std::string> matching = co_await ids_of_flow_sessions(std::move(flow_session_ids));
  for (auto& id : matching) {
    // A session that ended since the ids were collected gives false and is left out of the result.
    bool const done = co_await kill_session(id);
    if (done) killed.push_back(std::move(id));
  }
  if (!killed.empty())
    spdlog::info("[SESSION_MGR] kill_by_flow_sessions: 杀掉 {} 条命令: {}", killed.size(),
                 common::debug_list(killed));
  co_return killed;
}

boost::asio::awaitable<std::vector<std::string>> SessionManager::kill_all_sessions() {
  std::vector<std::string> ids;
  {
    // The lock covers only the copying of the ids, since kill_session takes the same lock in
    // remove. A session inserted after the copy is not killed.
    auto guard = co_await sessions_mutex_.lock();
    for (auto const& item : sessions_) ids.push_back(item.first);
  }
  std::vector<std::string> killed;
  for (auto& id : ids) {
    bool const done = co_await kill_session(id);
    if (done) killed.push_back(std::move(id));
  }
  co_return killed;
}

}  // namespace norvel::terminal
