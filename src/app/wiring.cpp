/*
 * Joins the subsystems through callbacks, option structs and host objects, and winds down
 * terminals, MCP servers and the cloud session at exit. install_services stores the callbacks
 * first; most look up their target only when called, so they see the state of that moment.
 * setup_services supplies the start functions that the set-up hook runs later. The stop functions
 * block their thread on coroutines run by the runtime, which therefore has to be still running.
 */
#include "app/wiring.hpp"

#include "app/hosts.hpp"
#include "common/client_state.hpp"
#include "common/config.hpp"
#include "platform/known_folders.hpp"
#include "sandbox/launch.hpp"
#include "shell/build_identity.hpp"
#include "shell/logging/logging.hpp"
#include "deep_link/router.hpp"
#include "ht_integration/pty_backend/pty_session.hpp"
#include "ht_integration/session_manager.hpp"
#include "mcp/call_tool.hpp"
#include "mcp/manager.hpp"
#include "mcp/process.hpp"
#include "mcp/services.hpp"
#include "mcp/supervision.hpp"
#include "nats_client/cloud_link.hpp"
#include "plugins/file_monitor/plugin.hpp"
#include "runtime/block_on.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime_manager/detector.hpp"
#include "runtime_manager/layout.hpp"
#include "runtime_manager/shell_gate_host.hpp"
#include "sandbox/flow_grants.hpp"
#include "sandbox/flow_sandbox.hpp"
#include "sandbox/terminal_spawn.hpp"
#include "skills/commands.hpp"
#include "skills/local_skills.hpp"
#include "skills/skills_dir.hpp"
#include "updater/trigger.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include <optional>

namespace norvel::app {

// Starts from the defaults, so a neighbour not replaced here keeps its default behaviour. The
// replacements are lambdas that look up folders, variables and the connection at each use, not
// once at wiring time.
terminal::Neighbours terminal_neighbours() {
  auto n = terminal::default_neighbours();
  n.runtimes_dir = [] { return runtimes::runtimes_dir(); };
  n.uv_python_dir = [] { return runtimes::uv_python_dir(); };
  n.runtime_path_entries = [] { return runtimes::runtime_path_entries(); };
  n.load_skills_env = [] { return skills::load_skills_env(); };
  // Asked anew each time, so a connection made or replaced after the wiring is picked up.
  n.active_nats_client = [] { return active_stream_publisher(); };
  n.spawn_in_appcontainer = [](terminal::SandboxSpawnRequest request, std::string command) {
    return sandbox::spawn_for_terminal(std::move(request), std::move(command));
  };
  return n;
}

// Builds the list afresh on each call. install_services registers the function itself, so folders
// that become known later appear in later lists.
common::ClientState client_state() {
  using View = common::StateItem::View;
  auto state = common::default_client_state();
  state.push_back({logging::app_log_dir(), View::Hidden});
  // Names both the web views' folders and the desktop entries: an identifier `a.b` gives
  // `a.b.desktop` and `a.b.launcher.desktop`.
  std::string const identifier(shell::build::expected_identifier);
  // The web views' own data (the platform's session among it).
  for (auto base : {platform::roaming_app_data_dir(), platform::local_app_data_dir()})
    if (base) state.push_back({*base / identifier, View::Hidden});
  // A lookup that yields no folder adds no entry, here and for the skills below.
  if (auto runtimes = runtimes::runtimes_dir()) state.push_back({*runtimes, View::ReadOnly});
  if (auto skills = skills::get_skills_dir()) state.push_back({*skills, View::ReadOnly});
  // The desktop entries, which say what a click on the program's links and launcher starts.
  if (auto data = platform::local_app_data_dir())
    for (char const* suffix : {".desktop", ".launcher.desktop"})
      state.push_back({*data / "applications" / (identifier + suffix), View::ReadOnly, true});
  return state;
}

// `rt` is kept by pointer in the cloud and terminal options and by reference in the logout
// callback, so it must outlive both subsystems. Hosts get weak handles, so the services stored
// process-wide do not hold the application.
void install_services(shell::AppHandle const& app, runtime::Runtime& rt) {
  // A callback keeps the runtime manager free of a direct call into the skills code.
  runtimes::set_skills_dir_lookup([] { return skills::get_skills_dir(); });

  skills::SkillsServices skill_services;
  skill_services.sync_instances = [] { return cloud::sync_instances(); };
  skills::set_skills_services(std::move(skill_services));

  mcp::McpServices mcp_services;
  mcp_services.host = mcp_host(app.weak());
  mcp_services.sync_instances = [] { return cloud::sync_instances(); };
  mcp::set_mcp_services(std::move(mcp_services));

  sandbox::install_flow_ace_grants();
  // Passes the function, not a list computed now; the state is worked out when the sandbox side
  // asks for it.
  common::set_client_state_source(client_state);
  sandbox::set_launch_services({});
  sandbox::set_sandbox_event_sink(sandbox_event_sink(app.weak()));

  cloud::CloudLink::Options cloud_options;
  cloud_options.runtime = &rt;
  cloud_options.neighbours.emit_to_pages = page_emitter(app.weak());
  // A forced logout ends the user's monitors as a sign-out does.
  cloud_options.neighbours.forced_logout = [&rt] {
    (void)runtime::spawn(rt, "stop file monitors", plugins::stop_all_file_monitors(plugins::file_monitor_plugin()));
  };
  // The manager is fetched inside the callback on purpose: calling global() here would make it
  // before its options are installed further down.
  cloud_options.neighbours.killer.kill_by_flow_sessions = [](std::vector<std::string> flow_sessions) {
    return terminal::SessionManager::global()->kill_by_flow_sessions(std::move(flow_sessions));
  };
  cloud_options.neighbours.killer.kill_session = [](std::string session_id) {
    return terminal::SessionManager::global()->kill_session(std::move(session_id));
  };
  // Name and arguments are taken by value and moved on, so the call does not depend on the cloud
  // link's buffers.
  cloud_options.neighbours.call_tool = [](std::string tool_name, nlohmann::json arguments) {
    return mcp::call_tool(std::move(tool_name), std::move(arguments));
  };
  cloud_options.neighbours.mcp = mcp_instance_source();
  cloud_options.neighbours.scan_local_skills = [] { return skills::scan_local_skills(); };
  // The options are moved in and cannot be reused after this. A refusal is logged and the start
  // goes on.
  if (auto installed = cloud::CloudLink::install_global_options(std::move(cloud_options)); !installed) {
    spdlog::warn("[Main] cloud link options not installed: {}", installed.error().message);
  }

  // Has to precede the first SessionManager::global() call, since the manager is made with these
  // options.
  terminal::ManagerOptions terminal_options;
  terminal_options.runtime = &rt;
  terminal_options.neighbours = terminal_neighbours();
  if (auto installed = terminal::SessionManager::install_global_options(std::move(terminal_options)); !installed) {
    spdlog::warn("[Main] terminal options not installed: {}", installed.error().message);
  }
}

// Makes a host for each delivery of links, from the handle passed in, so the router itself stores
// nothing.
shell::DeepLinkRouter deep_link_router() {
  return [](shell::AppHandle const& app, std::vector<std::string> const& links) {
    deeplink::handle_deep_link(deep_link_host(app.weak(), app.runtime()), links);
  };
}

// Takes `base` by value and overwrites only the members named here; whatever else the caller set
// is returned unchanged.
shell::SetupServices setup_services(shell::SetupServices base) {
  base.restore_mcp_servers = []() -> boost::asio::awaitable<void> {
    // A folder someone else could have written, or one put in place of the client's own, holds
    // no servers this program starts.
    if (auto own = common::check_config_dir_is_own(); !own) {
      spdlog::error("[MCP] 配置目录不是本用户自己的，不恢复其中记录的 MCP 服务: {}", own.error().message);
      co_return;
    }
    co_await mcp::restore_mcp_servers();
  };
  base.gate_runtime_setup = runtimes::gate_runtime_setup_on_shell;
  // The updater is resolved when the hook runs, so install_updater must have run by then for this
  // to start the managed one.
  base.init_updater = [](shell::AppHandle const& app) { updater::init_updater(program_updater(app)); };
  base.start_skill_auto_update = [](shell::AppHandle const& app) {
    skills::start_skill_auto_update(app.runtime(), skills_host(app.weak()));
  };
  return base;
}

// The limit covers only the wait for the threads. Killing the sessions comes first and is waited
// for in full, so the call as a whole can take longer than `limit`.
void stop_terminal_sessions(runtime::Runtime& rt, std::chrono::milliseconds limit) {
  // Sessions are only ever made by the process's manager, so without live threads there is none
  // to end and the manager need not be made.
  if (terminal::live_session_threads() == 0) return;
  auto manager = terminal::SessionManager::global();
  auto killed = runtime::block_on(rt, manager->kill_all_sessions());
  spdlog::info("[SESSION_MGR] 退出前结束 {} 个终端会话", killed.size());
  // Killing a session and the end of its thread are separate events, hence the second wait. The
  // count logged on a timeout is read afresh and may be lower than at the moment the wait gave up.
  if (!terminal::wait_for_session_threads(limit)) {
    spdlog::warn("[SESSION_MGR] {} 个会话线程在退出时仍未结束", terminal::live_session_threads());
  }
}

namespace {

// Empty means that the manager could not be locked in time and nothing was ended; 0 means that it
// was locked but no process had to be ended. Callers must keep the two apart.
boost::asio::awaitable<std::optional<std::size_t>> end_mcp_processes_within(std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Only the wait for the manager is limited. Ending the processes blocks (a tree kill, then the
  // wait for the tree to empty) and cannot be cut short: raced against the limit on a busy
  // machine, it went on unreported while the end moved on.
  auto locked = co_await (mcp::lock_mcp_manager() || runtime::system_clock().sleep_for(limit));
  // Index 0 is the lock, 1 the timer. The operator cancels the side that loses, so a timeout also
  // gives up the pending lock.
  if (locked.index() != 0) co_return std::nullopt;
  // The lock stays in `locked` until the coroutine returns, so no other operation can use the
  // manager while its processes are being ended.
  co_return mcp::end_server_processes(*std::get<0>(locked));
}

}  // namespace

// Three results: empty logs a warning, 0 is silent, and 3 logs that three processes were ended.
void stop_mcp_servers(runtime::Runtime& rt, std::chrono::milliseconds limit) {
  auto ended = runtime::block_on(rt, end_mcp_processes_within(limit));
  if (!ended) {
    spdlog::warn("[MCP] 退出时 MCP 管理器仍被占用，服务进程未结束");
    return;
  }
  if (*ended > 0) spdlog::info("[MCP] 退出前结束 {} 个 MCP 服务进程", *ended);
}

namespace {

// True when the stop finished first. Unlike the MCP case the whole stop is raced, so at the limit
// it is cancelled wherever it is waiting.
boost::asio::awaitable<bool> stop_cloud_within(std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (cloud::stop_global_session() || runtime::system_clock().sleep_for(limit));
  co_return outcome.index() == 0;
}

}  // namespace

// Blocks the calling thread until one side of the race wins. With a limit of 2000 ms a timeout is
// logged with that figure, and the shutdown continues.
void stop_cloud_session(runtime::Runtime& rt, std::chrono::milliseconds limit) {
  if (!runtime::block_on(rt, stop_cloud_within(limit)))
    spdlog::warn("[NATS] 退出时云端会话未能在 {} ms 内结束", limit.count());
}

}  // namespace norvel::app
