// The cloud link: the one NATS session of the signed-in user, its start and stop, the live
// connection for publishers, presence, single sign-on and the published instance list.
#pragma once

#include "nats/client.hpp"
#include "nats/event.hpp"
#include "nats_client/nats_manager.hpp"
#include "nats_client/neighbours.hpp"
#include "nats_client/timing.hpp"
#include "nats_client/trust_store.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norvel::cloud {

// The server address from the configuration (never empty).
std::string nats_url();
// NATS_TOKEN when it is set to non-empty valid UTF-8, else the built-in default setting.
std::string nats_token();

// The wait before connect retry `attempt` (from 1); after a refused token, the longer one.
milliseconds connect_retry_delay(Timing const& timing, int attempt, double random);
milliseconds auth_retry_delay(Timing const& timing, int attempt, double random);

// What a session looks like from outside, without its secret.
struct SessionState {
  bool running = false;
  bool rpc_task = false;
  bool heartbeat_task = false;
  bool force_logout_task = false;
};

class CloudLink : public std::enable_shared_from_this<CloudLink> {
 public:
  struct Options {
    // Null: the runtime of the thread that first asks for the global link.
    runtime::Runtime* runtime = nullptr;
    // Null: the system clock.
    runtime::Clock* clock = nullptr;
    Timing timing;
    Neighbours neighbours;
    // Empty: nats_url() and nats_token().
    std::function<std::string()> server_url;
    std::function<std::string()> auth_token;
    TrustSources trust;
    // Shown by the server's monitoring; empty keeps the client's default.
    std::string connection_name;
    // A number in [0, 1) for the jitter of connect retries; empty: a random one.
    std::function<double()> random;
    // Listen for the system's network changes from the first session start on, so that a
    // network coming back is tried at once (network_available).
    bool watch_network = true;
  };

  static std::shared_ptr<CloudLink> create(Options options);

  // The process's link, created on first use with the options installed before (or defaults).
  // Throws std::logic_error when it must be created outside a runtime and none was installed.
  static std::shared_ptr<CloudLink> global();
  // An error once the global link exists.
  static Result<void> install_global_options(Options options);

  explicit CloudLink(Options options);
  ~CloudLink();
  CloudLink(CloudLink const&) = delete;
  CloudLink& operator=(CloudLink const&) = delete;

  // Neighbours wired after start-up (the shell wires its event emission once it is up).
  void set_page_emitter(PageEmitter emitter);
  void set_command_killer(CommandKiller killer);
  void set_instance_source(McpInstanceSource source);
  void set_skill_scanner(SkillScanner scanner);
  Neighbours neighbours() const;

  runtime::Runtime& runtime() const { return *options_.runtime; }
  runtime::Clock& clock() const { return *options_.clock; }
  Timing const& timing() const { return options_.timing; }

  // Starts the session for `nats_secret`, reuses the running one when the secret is the same,
  // replaces it otherwise. Every failure is logged and ends the call; a failed connect leaves
  // a retry running until a session runs, nobody with a secret is signed in, or a stop.
  boost::asio::awaitable<void> ensure_heartbeat_running(std::string nats_secret);
  // Ends a pending connect retry, waits for a start in progress, then stops and unregisters
  // the session.
  boost::asio::awaitable<void> ensure_session_stopped();
  // Whether a connect retry is waiting or trying.
  bool retrying() const;
  // The network may have come back: a waiting connect retry tries now, a reconnection between
  // rounds goes on, and the live connection is probed. Changes within the minimum interval of
  // the last one are one change.
  void network_available();

  // Connects the manager's client and opens the presence bucket; an error text on failure.
  boost::asio::awaitable<Result<void>> connect(NatsManager& manager);

  // The live connection, or none; never waits.
  std::optional<nats::Client> active_nats_client() const;

  // Publishes the client's instances and skills on the user's sync subject; never fails.
  boost::asio::awaitable<void> sync_instances();
  // The same after the sync delay.
  boost::asio::awaitable<void> sync_instances_delayed();

  // The handler of one connection event.
  boost::asio::awaitable<void> on_nats_event(nats::Event event);
  // Kicks the user's other clients, renews presence and publishes the instances.
  boost::asio::awaitable<void> on_nats_connected();
  // One presence put through the registered session's store, bounded by the re-put limit.
  boost::asio::awaitable<void> reput_presence();

  // The registered session, if any.
  boost::asio::awaitable<std::optional<SessionState>> session_state();
  std::uint32_t rpc_start_count() const { return rpc_start_count_.load(); }

 private:
  // refused: the server turned the token down.
  enum class StartOutcome { started, reused, connect_failed, refused, failed };
  boost::asio::awaitable<StartOutcome> start_session(std::string nats_secret);
  // Task bodies that hold the link alive.
  static boost::asio::awaitable<StartOutcome> start_once(std::shared_ptr<CloudLink> self, std::string nats_secret);
  static boost::asio::awaitable<void> connect_retry_loop(std::shared_ptr<CloudLink> self, bool at_once, bool refused);
  static boost::asio::awaitable<void> network_watch_loop(std::weak_ptr<CloudLink> weak, int descriptor);
  void start_network_watch();
  void stop_network_watch();
  void schedule_retry(bool at_once = false, bool refused = false);
  void cancel_retry();
  boost::asio::awaitable<Result<void>> start_rpc_subscription(NatsManager& manager);
  Result<void> start_heartbeat(NatsManager& manager);
  void stop_session_tasks(NatsManager& manager);
  void set_active(std::optional<nats::Client> client);
  std::string server_url() const;
  std::string auth_token() const;

  Options options_;
  mutable std::mutex neighbours_mutex_;  // guards options_.neighbours

  // Orders starts and stops; always taken before nats_manager_mutex_.
  runtime::AsyncMutex nats_session_lock_;
  runtime::AsyncMutex nats_manager_mutex_;
  std::optional<NatsManager> nats_manager_;  // guarded by nats_manager_mutex_

  // Replaced as a whole; readers take their own reference.
  std::atomic<std::shared_ptr<nats::Client const>> active_nc_;
  std::atomic<std::uint32_t> rpc_start_count_{0};
  // Where the next connect begins in the server list; shared with the attempt callback of a
  // connect that may be abandoned.
  std::shared_ptr<std::atomic<std::size_t>> next_server_ = std::make_shared<std::atomic<std::size_t>>(0);

  mutable std::mutex retry_mutex_;
  std::optional<runtime::TaskHandle<>> retry_task_;  // guarded by retry_mutex_
  // Set while a retry's start is under way, which a network change leaves to finish.
  std::atomic<bool> retry_attempting_{false};

  std::mutex network_mutex_;
  std::optional<runtime::TaskHandle<>> network_task_;            // guarded by network_mutex_
  std::optional<runtime::Clock::SteadyTime> last_network_change_;  // guarded by network_mutex_
};

// The global link's live connection; none before the link exists or between sessions.
std::optional<nats::Client> active_nats_client();
// Stops the global link's session and any connect retry, if the link was ever made; for the
// program's end, so that no connection keeps the runtime's loop busy.
boost::asio::awaitable<void> stop_global_session();
// The global link's instance publication, for the MCP manager, skills and deep links.
boost::asio::awaitable<void> sync_instances();
boost::asio::awaitable<void> sync_instances_delayed();

}  // namespace norvel::cloud
