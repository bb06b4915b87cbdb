/*
 * Runs one NATS session at a time: it connects, subscribes, starts the heartbeat, registers the
 * result in nats_manager_ and takes it all down again. A start goes through start_session under
 * nats_session_lock_; a connect failure or a refused token hands over to connect_retry_loop, which
 * waits with a growing delay and calls start_session again. A network watch cuts such a wait
 * short. Publishers read the live client from active_nc_ without any of the session locks. Of the
 * two async locks, nats_session_lock_ is taken first and held for a whole start or stop,
 * nats_manager_mutex_ only around access to the registered manager.
 */
#include "nats_client/cloud_link.hpp"

#include "common/user_manager.hpp"
#include "mcp/call_tool.hpp"
#include "nats/log_mask.hpp"
#include "nats_client/detail/log_text.hpp"
#include "nats_client/detail/session_tasks.hpp"
#include "nats_client/presence.hpp"
#include "nats_client/subjects.hpp"
#include "platform/network_changes.hpp"
#include "runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace norvel::cloud {

namespace {

// The mutex covers creating the link and installing its options. The published pointer repeats
// link for readers that must not wait for that mutex; it stays valid because link is set once and
// this struct is never destroyed.
struct GlobalLink {
  std::mutex mutex;
  std::optional<CloudLink::Options> options;  // guarded by mutex
  std::shared_ptr<CloudLink> link;            // guarded by mutex
  std::atomic<CloudLink*> published{nullptr};
};

// Never destroyed, so tasks still running at exit never meet a destroyed link.
GlobalLink& global_link() {
  static auto* g = new GlobalLink;
  return *g;
}

// The cast truncates towards zero, so 1999 microseconds come out as 1.
std::int64_t whole_ms(runtime::Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One generator per thread, so concurrent callers need no lock. The result lies in [0, 1), the
// range backoff expects.
double default_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

// Fills every gap the later code relies on: runtime() and clock() dereference their pointers
// unchecked, and the retry loop calls random without testing it.
CloudLink::CloudLink(Options options) : options_(std::move(options)) {
  if (options_.runtime == nullptr) throw std::logic_error("CloudLink needs a runtime");
  if (options_.clock == nullptr) options_.clock = &runtime::system_clock();
  if (!options_.neighbours.call_tool) options_.neighbours.call_tool = mcp::call_tool;
  if (!options_.random) options_.random = default_random;
}

namespace {

// Doubles min once per attempt after the first, caps at max, then takes off up to a quarter as
// jitter so that clients do not retry in step. With min 1000 ms, max 30000 ms, attempt 3 and
// random 0.5: 1000, 2000, 4000, less 4000 * 0.5 / 4 = 500, gives 3500 ms. The loop stops once max
// is reached, so a high attempt number cannot overflow the delay; an attempt of 1 or less gives
// min.
milliseconds backoff(milliseconds min, milliseconds max, int attempt, double random) {
  auto delay = min;
  for (int i = 1; i < attempt && delay < max; ++i) delay *= 2;
  delay = std::min(delay, max);
  return delay - milliseconds(static_cast<milliseconds::rep>(static_cast<double>(delay.count()) * random / 4));
}

}  // namespace

milliseconds connect_retry_delay(Timing const& timing, int attempt, double random) {
  return backoff(timing.connect_retry_min, timing.connect_retry_max, attempt, random);
}

milliseconds auth_retry_delay(Timing const& timing, int attempt, double random) {
  return backoff(timing.auth_retry_min, timing.auth_retry_max, attempt, random);
}

// The link must be owned by a shared_ptr, because its tasks take shared_from_this() and
// weak_from_this().
std::shared_ptr<CloudLink> CloudLink::create(Options options) {
  return std::make_shared<CloudLink>(std::move(options));
}

// The mutex is held through the creation, so two first callers get the same link. If no runtime is
// found, the throw leaves link empty and a later call may still succeed.
std::shared_ptr<CloudLink> CloudLink::global() {
  auto& g = global_link();
  std::lock_guard lock(g.mutex);
  if (!g.link) {
    auto options = g.options.value_or(Options{});
    if (options.runtime == nullptr) options.runtime = runtime::Runtime::current();
    if (options.runtime == nullptr) throw std::logic_error("the cloud link is first used outside a runtime");
    g.link = create(std::move(options));
    g.published.store(g.link.get());
  }
  return g.link;
}

// Options are read only when the link is created, so they are refused after that. Before it, a
// second call replaces the options of the first.
Result<void> CloudLink::install_global_options(Options options) {
  auto& g = global_link();
  std::lock_guard lock(g.mutex);
  if (g.link) return fail("the cloud link is already running");
  g.options = std::move(options);
  return ok();
}

void CloudLink::set_page_emitter(PageEmitter emitter) {
  std::lock_guard lock(neighbours_mutex_);
  options_.neighbours.emit_to_pages = std::move(emitter);
}

void CloudLink::set_command_killer(CommandKiller killer) {
  std::lock_guard lock(neighbours_mutex_);
  options_.neighbours.killer = std::move(killer);
}

void CloudLink::set_instance_source(McpInstanceSource source) {
  std::lock_guard lock(neighbours_mutex_);
  options_.neighbours.mcp = std::move(source);
}

void CloudLink::set_skill_scanner(SkillScanner scanner) {
  std::lock_guard lock(neighbours_mutex_);
  options_.neighbours.scan_local_skills = std::move(scanner);
}

// Returns a copy, so callers run the callbacks without holding the mutex, and a setter called
// meanwhile affects only later copies.
Neighbours CloudLink::neighbours() const {
  std::lock_guard lock(neighbours_mutex_);
  return options_.neighbours;
}

// Evaluated at each connect, so a retry uses the address that applies at that moment.
std::string CloudLink::server_url() const { return options_.server_url ? options_.server_url() : nats_url(); }

std::string CloudLink::auth_token() const { return options_.auth_token ? options_.auth_token() : nats_token(); }

// Builds a new immutable object and swaps the pointer atomically. A reader that has already loaded
// the old one keeps it alive until it has made its clone.
void CloudLink::set_active(std::optional<nats::Client> client) {
  std::shared_ptr<nats::Client const> next;
  if (client) next = std::make_shared<nats::Client const>(std::move(*client));
  active_nc_.store(std::move(next));
}

std::optional<nats::Client> CloudLink::active_nats_client() const {
  auto const current = active_nc_.load();
  if (!current) return std::nullopt;
  return current->clone();
}

// The network watch holds only a weak reference, so it can outlive the link and is aborted here.
// The retry loop needs no such step: it owns a shared_ptr, so the link is not destroyed while it
// runs.
CloudLink::~CloudLink() {
  std::lock_guard lock(network_mutex_);
  if (network_task_) network_task_->abort();
}

boost::asio::awaitable<void> CloudLink::ensure_heartbeat_running(std::string nats_secret) {
  start_network_watch();
  // A start from the page takes over from a pending retry, with the backoff from the beginning.
  cancel_retry();
  auto const outcome = co_await start_session(std::move(nats_secret));
  // Only these two outcomes are worth repeating. StartOutcome::failed, such as an invalid secret,
  // ends here without a retry. A refused token makes the very first wait the longer one.
  if (outcome == StartOutcome::connect_failed || outcome == StartOutcome::refused)
    schedule_retry(false, outcome == StartOutcome::refused);
}

// The handle stays in place after the loop has ended by itself, so its presence alone does not
// mean that a retry is active.
bool CloudLink::retrying() const {
  std::lock_guard lock(retry_mutex_);
  return retry_task_ && !retry_task_->is_finished();
}

// Keeps at most one retry loop. An ordinary request leaves an unfinished loop alone; an at_once
// request replaces it unless it is in the middle of an attempt.
void CloudLink::schedule_retry(bool at_once, bool refused) {
  std::lock_guard lock(retry_mutex_);
  if (retry_task_ && !retry_task_->is_finished()) {
    // A retry that is already trying is left to finish; one that waits starts over at once.
    if (!at_once || retry_attempting_.load()) return;
    retry_task_->abort();
  }
  retry_task_ =
      runtime::spawn(runtime(), "nats-connect-retry", connect_retry_loop(shared_from_this(), at_once, refused));
}

void CloudLink::network_available() {
  {
    std::lock_guard lock(network_mutex_);
    auto const now = clock().steady_now();
    // Only accepted changes move the time stamp, so a steady stream of changes cannot put the
    // reaction off for ever. With an interval of 5 s and changes at 0, 3 and 6 s, those at 0 and 6
    // pass and the one at 3 is dropped.
    if (last_network_change_ && now - *last_network_change_ < timing().network_change_min_interval) return;
    last_network_change_ = now;
  }
  // A retry already in an attempt does not count as waiting, as there is no delay to cut short.
  bool const waiting = retrying() && !retry_attempting_.load();
  auto client = active_nats_client();
  if (!waiting && !client) return;
  spdlog::info("[NATS] 网络已变化，立即重试连接");
  if (client) client->network_changed();
  if (waiting) schedule_retry(true);
}

// The watch lives from a session start to the session's stop: nothing else needs to hear of a
// network coming back, and a task left reading would hold the runtime up at the program's end.
void CloudLink::start_network_watch() {
  // Runs at every start from the page and does nothing while a watch is alive. Failing to open the
  // descriptor costs only the quick reaction; the session starts all the same.
  if (!options_.watch_network) return;
  std::lock_guard lock(network_mutex_);
  if (network_task_ && !network_task_->is_finished()) return;
  auto descriptor = platform::open_network_changes();
  if (!descriptor) {
    spdlog::warn("[NATS] 无法监听网络变化: {}", descriptor.error().message);
    return;
  }
  network_task_ = runtime::spawn(runtime(), "nats-network-watch", network_watch_loop(weak_from_this(), *descriptor));
}

void CloudLink::stop_network_watch() {
  std::lock_guard lock(network_mutex_);
  if (network_task_) network_task_->abort();
  network_task_.reset();
}

boost::asio::awaitable<void> CloudLink::network_watch_loop(std::weak_ptr<CloudLink> weak, int descriptor) {
  namespace asio = boost::asio;
  // The stream_descriptor takes over the raw descriptor and closes it when this coroutine ends,
  // also after an abort.
  asio::posix::stream_descriptor changes(co_await asio::this_coro::executor, descriptor);
  std::vector<char> batch(16 * 1024);
  for (;;) {
    // as_tuple returns the error as a value instead of throwing, so a buffer overrun can be told
    // from errors that end the watch.
    auto [ec, n] = co_await changes.async_read_some(asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
    // A burst the socket could not hold may have had the change in it.
    bool const overrun = ec == boost::system::errc::no_buffer_space;
    if (ec && !overrun) {
      if (ec != asio::error::operation_aborted) spdlog::warn("[NATS] 网络变化监听结束: {}", ec.message());
      co_return;
    }
    if (!overrun && !platform::network_came_up({batch.data(), n})) continue;
    // The strong reference lasts for one event only and is gone before the next read, so a quiet
    // network does not keep the link alive.
    auto link = weak.lock();
    if (!link) co_return;
    link->network_available();
  }
}

// Ends the loop, not an attempt it has already spawned: that one runs on under the session lock.
void CloudLink::cancel_retry() {
  std::optional<runtime::TaskHandle<>> task;
  {
    std::lock_guard lock(retry_mutex_);
    task = std::move(retry_task_);
    // Moving from an optional leaves it engaged with a moved-from handle. Without the reset,
    // retrying() would query that handle.
    retry_task_.reset();
  }
  if (task) task->abort();
}

boost::asio::awaitable<CloudLink::StartOutcome> CloudLink::start_once(std::shared_ptr<CloudLink> self,
                                                                      std::string nats_secret) {
  co_return co_await self->start_session(std::move(nats_secret));
}

// Repeats start_session until an outcome other than connect_failed or refused, or until no user
// with a valid secret is signed in. Refusals and plain connect failures have separate counters, so
// one kind does not lengthen the waits of the other.
boost::asio::awaitable<void> CloudLink::connect_retry_loop(std::shared_ptr<CloudLink> self, bool at_once,
                                                           bool refused) {
  int wait = 1;     // the backoff starts over after an attempt made at once
  int refusals = 0;  // tokens refused in a row
  for (int attempt = 1;; ++attempt) {
    if (refused) {
      ++refusals;
    } else {
      refusals = 0;
    }
    // Only the first attempt can skip its wait. After plain failures the waits use backoff steps
    // 1, 2, 3; with at_once the first attempt has none and the second uses step 1. Two refusals in
    // a row use auth steps 1 and 2, and a connect failure after them sets refusals back to 0.
    if (!at_once || attempt > 1) {
      auto const random = self->options_.random();
      co_await self->clock().sleep_for(refused ? auth_retry_delay(self->timing(), refusals, random)
                                               : connect_retry_delay(self->timing(), wait++, random));
    }
    // Read again after each wait, so a sign-out or a new secret in the meantime decides whether
    // and with what the attempt is made.
    auto user = co_await common::get_current_user_record();
    if (!user || !user->nats_secret || !is_valid_nats_secret(*user->nats_secret)) {
      spdlog::info("[NATS] 无已登录用户或 nats_secret，停止重试连接");
      co_return;
    }
    spdlog::info("[NATS] 重试连接 (第 {} 次)", attempt);
    // The attempt runs as a task of its own, so that an abort of this loop (a stop, or a start
    // from the page) never cuts a start short between spawning a session's tasks and
    // registering them; the stop then waits for the session lock and ends what it built.
    self->retry_attempting_ = true;
    auto start = runtime::spawn(self->runtime(), "nats-session-retry", start_once(self, *user->nats_secret));
    // Clears the flag however this round ends, including an abort during the join. A flag left set
    // would make schedule_retry ignore every later at_once request while a loop is unfinished.
    struct Attempted {
      std::atomic<bool>& flag;
      ~Attempted() { flag = false; }
    } attempted{self->retry_attempting_};
    auto outcome = co_await start.join();
    // A join without a result ends the loop too, like started, reused and failed.
    if (!outcome || (*outcome != StartOutcome::connect_failed && *outcome != StartOutcome::refused)) co_return;
    refused = *outcome == StartOutcome::refused;
  }
}

// Holds the session lock from the check to the registration, so starts and stops run one after
// another. The manager mutex is taken only for short blocks, so session_state() need not wait for
// a slow connect.
boost::asio::awaitable<CloudLink::StartOutcome> CloudLink::start_session(std::string nats_secret) {
  auto session = co_await nats_session_lock_.lock();
  auto const started = clock().steady_now();
  auto elapsed_ms = [&] { return whole_ms(clock().steady_now() - started); };
  spdlog::info("[NATS] ensure_heartbeat_running 进入 (持锁)");
  if (!is_valid_nats_secret(nats_secret)) {
    spdlog::warn("[NATS] nats_secret 不是有效的主题片段，不启动会话");
    co_return StartOutcome::failed;
  }

  bool same_session = false;
  {
    auto guard = co_await nats_manager_mutex_.lock();
    // The running flag counts as well: a registered manager that has stopped is replaced even when
    // its secret matches.
    same_session = nats_manager_ && nats_manager_->nats_secret && *nats_manager_->nats_secret == nats_secret &&
                   nats_manager_->running->load();
  }
  if (same_session) {
    spdlog::info("[NATS] 会话已运行且 secret 相同，仅触发 sync_instances");
    // The snapshot asks the MCP manager, which may be busy with a long tool call; a sign-out
    // must not wait behind that, so the session lock is given back first.
    session.unlock();
    co_await sync_instances();
    co_return StartOutcome::reused;
  }

  {
    auto guard = co_await nats_manager_mutex_.lock();
    if (nats_manager_) {
      // The old session is unregistered and stopped before the connect, so a failed connect leaves
      // no registered session.
      auto old = std::move(*nats_manager_);
      nats_manager_.reset();
      spdlog::info("[NATS] 停止旧 manager");
      stop_session_tasks(old);
    }
  }
  set_active(std::nullopt);

  spdlog::info("[NATS] 启动新 manager");
  // The new manager stays local until all its parts are up, so other readers of nats_manager_
  // never see a half-built session.
  NatsManager manager;
  auto connected = co_await connect(manager);
  if (!connected) {
    spdlog::error("[NATS] 连接失败: {}", nats::mask_secrets(connected.error().message));
    // A refusal is recognised only by this exact, case-sensitive text in the error. The wording of
    // the client's message therefore decides between the short and the long retry delay.
    bool const refused = connected.error().message.find("authorization violation") != std::string::npos;
    co_return refused ? StartOutcome::refused : StartOutcome::connect_failed;
  }
  spdlog::info("[NATS_DIAG] ensure.after_connect elapsed_ms={}", elapsed_ms());
  if (manager.client) set_active(manager.client->clone());

  auto subscribed = co_await start_rpc_subscription(manager);
  if (!subscribed) {
    spdlog::error("[NATS] RPC 订阅启动失败: {}", nats::mask_secrets(subscribed.error().message));
    // Whatever was spawned belongs to a session that will never be registered.
    stop_session_tasks(manager);
    co_return StartOutcome::failed;
  }
  spdlog::info("[NATS_DIAG] ensure.after_rpc_subscription elapsed_ms={}", elapsed_ms());

  if (auto beating = start_heartbeat(manager); !beating) {
    spdlog::error("[NATS] 心跳启动失败: {}", nats::mask_secrets(beating.error().message));
    stop_session_tasks(manager);
    co_return StartOutcome::failed;
  }
  spdlog::info("[NATS_DIAG] ensure.after_heartbeat elapsed_ms={}", elapsed_ms());

  {
    auto guard = co_await nats_manager_mutex_.lock();
    // The manager mutex was free during the connect, so the slot is checked again and anything in
    // it is stopped before it is overwritten.
    if (nats_manager_) stop_session_tasks(*nats_manager_);
    nats_manager_ = std::move(manager);
  }
  spdlog::info("[NATS_DIAG] ensure.registered_global elapsed_ms={}", elapsed_ms());
  spdlog::info("[NATS] 启动成功，首次触发 on_nats_connected");
  // Spawned after the registration, because presence re-puts go through the registered session. As
  // a task of its own it does not hold up the release of the session lock.
  runtime::spawn(runtime(), "nats-on-connected", detail::run_on_connected(shared_from_this()));
  co_return StartOutcome::started;
}

boost::asio::awaitable<Result<void>> CloudLink::start_rpc_subscription(NatsManager& manager) {
  // fetch_add returns the old value, so the first call is number 1. Skipped and failing calls
  // count too.
  auto const count = rpc_start_count_.fetch_add(1) + 1;
  spdlog::info("[NATS_DIAG] start_rpc_subscription 被调用第 {} 次", count);
  if (manager.rpc_task) {
    spdlog::info("[NATS] start_rpc_subscription 已在运行，跳过 (第 {} 次)", count);
    co_return ok();
  }
  // connect() creates the strand before it sets the client, so this check also covers the strand
  // dereferences below.
  if (!manager.running->load() || !manager.client) co_return fail(std::string("Not connected to NATS"));
  auto user = co_await common::get_current_user_record();
  if (!user) co_return fail(std::string("User not logged in"));
  if (!user->nats_secret || user->nats_secret->empty()) co_return fail(std::string("nats_secret not available"));
  if (!is_valid_nats_secret(*user->nats_secret)) co_return fail(std::string("nats_secret is not a valid subject token"));
  // The secret is taken from the signed-in user's record, not from the argument of start_session.
  // It forms both subjects and is what a later start compares with.
  manager.nats_secret = *user->nats_secret;
  auto const& secret = *manager.nats_secret;
  auto& client = *manager.client;

  auto self = shared_from_this();
  // A failed subscribe is logged and leaves its task empty while the function still returns ok;
  // session_state() shows which tasks exist. Both loops run on the strand the client was connected
  // on, so they do not run in parallel with each other.
  if (auto rpc = client.subscribe(rpc_subject(secret)); rpc) {
    manager.rpc_task = runtime::spawn(runtime(), *manager.strand, "nats-rpc",
                                      detail::rpc_subscription_loop(self, std::move(*rpc), client.clone()));
  } else {
    spdlog::error("[NATS] Failed to subscribe to RPC: {}", nats::mask_secrets(rpc.error().message));
  }
  auto kick_subject = force_logout_subject(secret);
  if (auto kick = client.subscribe(kick_subject); kick) {
    manager.force_logout_task = runtime::spawn(
        runtime(), *manager.strand, "nats-force-logout",
        detail::force_logout_subscription_loop(self, std::move(kick_subject), std::move(*kick)));
  } else {
    spdlog::error("[NATS] Failed to subscribe to force_logout: {}", nats::mask_secrets(kick.error().message));
  }
  co_return ok();
}

// Needs the store that connect() opened. The loop is handed the manager's running flag, which
// stop_session_tasks clears.
Result<void> CloudLink::start_heartbeat(NatsManager& manager) {
  if (manager.heartbeat_task) {
    spdlog::info("[NATS] 心跳已运行，跳过重复启动");
    return ok();
  }
  if (!manager.kv) return fail(std::string("KV store not initialized"));
  manager.heartbeat_task =
      runtime::spawn(runtime(), "nats-heartbeat", heartbeat_loop(manager.running, presence_put(manager.kv), clock(), timing()));
  spdlog::info("[NATS_DIAG] heartbeat.task_spawned");
  spdlog::info("[NATS] 心跳任务已启动 (interval={}s, ttl={}s)", detail::seconds_text(timing().heartbeat_interval),
               detail::seconds_text(timing().presence_ttl));
  return ok();
}

// Works on a half-built manager too, since each task is optional, and a second call finds nothing
// left to abort. The flag goes down before the aborts; the tasks are asked to end but not waited
// for.
void CloudLink::stop_session_tasks(NatsManager& manager) {
  manager.running->store(false);
  if (manager.heartbeat_task) {
    auto task = std::move(*manager.heartbeat_task);
    manager.heartbeat_task.reset();
    task.abort();
    spdlog::info("[NATS] 心跳任务已终止");
  }
  if (manager.rpc_task) {
    auto task = std::move(*manager.rpc_task);
    manager.rpc_task.reset();
    task.abort();
    spdlog::info("[NATS] RPC 订阅任务已终止");
  }
  if (manager.force_logout_task) {
    auto task = std::move(*manager.force_logout_task);
    manager.force_logout_task.reset();
    task.abort();
    spdlog::info("[NATS] force_logout 订阅任务已终止");
  }
  manager.client.reset();
  manager.kv.reset();
  manager.nats_secret.reset();
}

// The retry loop is cancelled before the lock is awaited, so it cannot go on to another attempt. A
// start in progress holds the session lock; once it gives the lock back, whatever it registered is
// taken down here.
boost::asio::awaitable<void> CloudLink::ensure_session_stopped() {
  cancel_retry();
  stop_network_watch();
  auto session = co_await nats_session_lock_.lock();
  spdlog::info("[NATS] ensure_session_stopped 进入 (持锁)");
  auto guard = co_await nats_manager_mutex_.lock();
  std::optional<NatsManager> taken = std::move(nats_manager_);
  nats_manager_.reset();
  if (!taken) {
    spdlog::info("[NATS] ensure_session_stopped: 会话本已停止");
  } else {
    stop_session_tasks(*taken);
    spdlog::info("[NATS] ensure_session_stopped: 会话已停止");
  }
  // Done even when no manager was registered, so publishers get no client after the stop.
  set_active(std::nullopt);
}

// The task fields say that a task was started and registered, not that it is still running.
boost::asio::awaitable<std::optional<SessionState>> CloudLink::session_state() {
  auto guard = co_await nats_manager_mutex_.lock();
  if (!nats_manager_) co_return std::nullopt;
  co_return SessionState{nats_manager_->running->load(), nats_manager_->rpc_task.has_value(),
                         nats_manager_->heartbeat_task.has_value(), nats_manager_->force_logout_task.has_value()};
}

// Never creates the link and never takes the global mutex, so it can be called before the first
// use and returns nothing then.
std::optional<nats::Client> active_nats_client() {
  auto* link = global_link().published.load();
  if (link == nullptr) return std::nullopt;
  return link->active_nats_client();
}

// Reads the stored link instead of calling global(), which would create one just to stop it. The
// mutex is released before the co_await, because a std::mutex must be unlocked by the thread that
// locked it and a coroutine may resume on another.
boost::asio::awaitable<void> stop_global_session() {
  std::shared_ptr<CloudLink> link;
  {
    auto& g = global_link();
    std::lock_guard lock(g.mutex);
    link = g.link;
  }
  if (link) co_await link->ensure_session_stopped();
}

// Unlike stop_global_session, this creates the link if needed and so can throw where no runtime is
// found.
boost::asio::awaitable<void> sync_instances() { co_await CloudLink::global()->sync_instances(); }

boost::asio::awaitable<void> sync_instances_delayed() { co_await CloudLink::global()->sync_instances_delayed(); }

namespace detail {

// Here and in the functions below, the shared_ptr parameter lives in the coroutine frame and keeps
// the link alive for the whole task; a member coroutine spawned directly would hold only a bare
// this.
boost::asio::awaitable<void> run_start(std::shared_ptr<CloudLink> link, std::string nats_secret) {
  co_await link->ensure_heartbeat_running(std::move(nats_secret));
}

boost::asio::awaitable<void> run_on_connected(std::shared_ptr<CloudLink> link) { co_await link->on_nats_connected(); }

boost::asio::awaitable<void> run_reput(std::shared_ptr<CloudLink> link) { co_await link->reput_presence(); }

boost::asio::awaitable<void> run_sync(std::shared_ptr<CloudLink> link) { co_await link->sync_instances(); }

boost::asio::awaitable<void> run_sync_delayed(std::shared_ptr<CloudLink> link) {
  co_await link->sync_instances_delayed();
}

}  // namespace detail

}  // namespace norvel::cloud
