/*
 * Serves requests that arrive as NATS messages and publishes JSON answers to their reply subjects.
 * The subscription loop takes the method from the subject, answers a ping itself and starts tasks
 * for the longer work, so that one slow request does not hold up the next. Tool calls first pass a
 * CallGate owned by the loop, which runs, queues or drops them; each finished call lets waiting
 * ones start. A running call waits for either its tool body or the end of the program, which
 * end_tool_calls announces through process-wide state. The remaining functions turn payloads into
 * request structs and results into reply objects.
 */
#include "nats_client/rpc.hpp"

#include "common/debug_notation.hpp"
#include "common/elapsed.hpp"
#include "nats/log_mask.hpp"
#include "nats_client/call_ending.hpp"
#include "nats_client/cloud_link.hpp"
#include "nats_client/detail/call_gate.hpp"
#include "nats_client/detail/log_text.hpp"
#include "nats_client/detail/session_tasks.hpp"
#include "nats_client/subjects.hpp"
#include "runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

namespace norvel::cloud {

using nlohmann::json;

namespace {

// Parses without exceptions; broken text becomes an empty object. Valid JSON of another kind, such
// as [1], comes back as it is, so callers still have to check for an object before looking up
// members.
json parse_object_or_empty(std::string_view payload) {
  auto parsed = json::parse(payload, nullptr, false);
  if (parsed.is_discarded()) return json::object();
  return parsed;
}

std::vector<std::string> texts_of(json const& request, char const* key) {
  std::vector<std::string> out;
  if (!request.is_object()) return out;
  auto it = request.find(key);
  if (it == request.end() || !it->is_array()) return out;
  for (auto const& element : *it)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

// The method of "user.<secret>.<method>": the third of exactly three tokens. A view into the
// subject, so that dispatching a request allocates nothing.
std::optional<std::string_view> method_of(std::string_view subject) {
  auto const first = subject.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto const second = subject.find('.', first + 1);
  // For "user.s.ping" the dots are at 4 and 6 and the method is the text from 7 on, "ping". A
  // fourth token gives none, while "user.s." gives an empty method, not none.
  if (second == std::string_view::npos || subject.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return subject.substr(second + 1);
}

// One waiting call, woken from any thread when its result is ready or the end comes; a wake
// that comes before the wait is kept for it.
struct CallWaiter {
  // Two slots, because a waiter can be woken twice: once by its tool body and once by
  // end_tool_calls, which walks the waiters only once. Neither wake finds the channel full, even
  // when nobody is receiving yet.
  explicit CallWaiter(boost::asio::any_io_executor ex) : woken(std::move(ex), 2) {}
  void wake() { (void)woken.try_send(boost::system::error_code{}); }
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> woken;
};

// The state shared by the tool calls of the whole process. The flag goes from false to true and is
// not reset; mu guards the set, whose shared pointers keep a waiter alive while it is being woken.
struct CallEnding {
  std::atomic<bool> ending{false};
  std::mutex mu;
  std::set<std::shared_ptr<CallWaiter>> waiting;
};

CallEnding& call_ending() {
  static CallEnding state;
  return state;
}

}  // namespace

void end_tool_calls() {
  auto& state = call_ending();
  // The flag is set before the lock is taken, and a call registers under the lock before it reads
  // the flag. So a call is either in the set when the walk below runs, or it registers later and
  // sees the flag; none is left waiting. A repeated call returns here and wakes nobody.
  if (state.ending.exchange(true)) return;
  std::lock_guard lock(state.mu);
  for (auto const& w : state.waiting) w->wake();
}

bool tool_calls_ending() { return call_ending().ending.load(); }

json error_reply(std::string text) {
  json out = json::object();
  out["success"] = false;
  out["error"] = std::move(text);
  return out;
}

json retired_method_reply(std::string_view method) {
  return error_reply(fmt::format(
      "Method '{}' is no longer handled via NATS. Use the desktop application's local commands instead.", method));
}

CallToolRequest read_call_tool_request(std::string_view payload) {
  CallToolRequest out;
  out.payload = parse_object_or_empty(payload);
  if (out.payload.is_object()) {
    if (auto it = out.payload.find("tool_name"); it != out.payload.end() && it->is_string())
      out.tool_name = it->get<std::string>();
    // Copied, not moved, because the payload is kept whole for the trace member added later.
    // Arguments of any JSON type are taken over.
    if (auto it = out.payload.find("arguments"); it != out.payload.end()) out.arguments = *it;
  }
  return out;
}

std::string trace_id_at(runtime::Clock::SystemTime now) {
  auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fmt::format("{}", ms < 0 ? 0 : ms);
}

json with_trace_members(json arguments, json const& payload, std::string const& trace_id) {
  // Null counts as a non-object, so a request without arguments reaches the tool without trace
  // members.
  if (!arguments.is_object()) return arguments;
  arguments["__trace_id"] = trace_id;
  // The whole request is nested here, so the tool sees the arguments a second time inside it,
  // without the added members.
  arguments["__trace_raw_payload"] = payload;
  return arguments;
}

KillRequest read_kill_request(std::string_view payload) {
  auto const request = parse_object_or_empty(payload);
  return KillRequest{texts_of(request, "session_ids"), texts_of(request, "ht_ids")};
}

json kill_reply(std::vector<std::string> const& killed) {
  json out = json::object();
  out["killed"] = killed;
  return out;
}

json skills_reply(std::vector<common::SkillListItem> const& items) {
  // Starts as an array rather than null, so an empty list is sent as [] and the member keeps its
  // type.
  json skills = json::array();
  for (auto const& item : items) {
    skills.push_back({{"name", item.name}, {"description", item.description}, {"path", item.path}, {"hash", item.hash}});
  }
  json out = json::object();
  out["skills"] = std::move(skills);
  return out;
}

namespace detail {

std::optional<std::string> encode(json const& value) {
  try {
    // Strings that are not valid UTF-8 make dump throw. None is returned instead, and each caller
    // picks its own substitute text.
    return value.dump();
  } catch (json::exception const&) {
    return std::nullopt;
  }
}

namespace {

// One admitted call; when it ends, the calls waiting for its place start, each as a task of its
// own like the call itself.
boost::asio::awaitable<void> run_admitted_call(std::shared_ptr<CloudLink> link, nats::Client client,
                                               std::shared_ptr<CallGate> gate, CallGate::Call call) {
  // Taken before the payload and reply are moved out of the call, since the gate has to be told
  // the size of the call that ended.
  auto const bytes = call.bytes();
  co_await rpc_call_tool(link, client.clone(), std::move(call.payload), std::move(call.reply));
  for (auto& next : gate->finished(bytes))
    runtime::spawn(link->runtime(), "nats-call-tool", run_admitted_call(link, client.clone(), gate, std::move(next)));
}

void start_call_tool(std::shared_ptr<CloudLink> const& link, nats::Client const& client,
                     std::shared_ptr<CallGate> const& gate, CallGate::Call call) {
  // Asked before admit is handed the call, so the answer does not depend on what admit leaves of
  // it.
  bool const large = gate->large(call.bytes());
  // Only run starts a task here. A queued call stays with the gate until finished() hands it out
  // in run_admitted_call. Neither drop outcome sends a reply, and only dropping writes a warning.
  switch (gate->admit(call)) {
    case CallGate::Admit::run:
      runtime::spawn(link->runtime(), "nats-call-tool", run_admitted_call(link, client.clone(), gate, std::move(call)));
      break;
    case CallGate::Admit::queued:
    case CallGate::Admit::dropped: break;
    case CallGate::Admit::dropping:
      if (large)
        spdlog::warn("[NATS] too many large tool calls waiting; large call_tool requests are dropped until the queue "
                     "has room");
      else
        spdlog::warn("[NATS] too many tool calls waiting; call_tool requests are dropped until the queue has room");
      break;
  }
}

}  // namespace

boost::asio::awaitable<void> rpc_subscription_loop(std::shared_ptr<CloudLink> link, nats::Subscription subscription,
                                                   nats::Client client) {
  // Shared by the calls this loop starts, which may outlive it.
  auto const gate = std::make_shared<CallGate>(link->timing().calls);
  std::uint64_t counter = 0;
  for (;;) {
    auto message = co_await subscription.next();
    // The subscription has ended. Calls already started go on, because they hold their own shares
    // of the link and the gate and their own client.
    if (!message) co_return;
    ++counter;
    spdlog::info("[NATS_DIAG] RPC消息 #{}: subject={}, reply={}, payload_len={}", counter,
                 nats::mask_secrets(message->subject), common::debug_value(message->reply), message->payload.size());
    auto const found = method_of(message->subject);
    // A subject of another shape is passed over without an answer.
    if (!found) continue;
    // Points into message->subject, so the subject must stay in place while the method is compared
    // and logged; the branches below move only the payload and the reply.
    auto const method = *found;
    if (method == "ping") {
      // Answered within the loop, so the next message is read only after this publish has
      // finished.
      if (message->reply) (void)co_await client.publish(*message->reply, pong_reply);
    } else if (method == "call_tool") {
      start_call_tool(link, client, gate, CallGate::Call{std::move(message->payload), std::move(message->reply)});
    } else if (method == "list_local_skills") {
      runtime::spawn(link->runtime(), "nats-list-skills", rpc_list_local_skills(link, client.clone(), message->reply));
    } else if (method == "kill_session_commands") {
      runtime::spawn(link->runtime(), "nats-kill-commands",
                     rpc_kill_session_commands(link, client.clone(), std::move(message->payload), message->reply));
    } else {
      auto const reply = retired_method_reply(method);
      spdlog::warn("[NATS] 收到已废弃的管理方法: {}", method);
      if (message->reply) {
        auto const text = encode(reply).value_or(std::string());
        (void)co_await client.publish(*message->reply, text);
      }
    }
  }
}

boost::asio::awaitable<void> rpc_call_tool(std::shared_ptr<CloudLink> link, nats::Client client, std::string payload,
                                           std::optional<std::string> reply) {
  auto& clock = link->clock();
  auto const started = clock.steady_now();
  auto request = read_call_tool_request(payload);
  spdlog::info("[CMD_TRACE] ▶ NATS收到call_tool: tool={}, 解析耗时={}", request.tool_name,
               common::format_elapsed(clock.steady_now() - started, elapsed_digits));
  auto const trace_id = trace_id_at(clock.system_now());
  auto arguments = with_trace_members(std::move(request.arguments), request.payload, trace_id);

  auto const router = link->neighbours().call_tool;
  // The call runs as a task of its own, so that the end, when it comes first, answers at once
  // instead of waiting for a tool body that cannot be interrupted.
  struct Outcome {
    // Shared by this call and its tool body, which may go on after the call has answered because
    // of the end; its late result is then written here and not read. Both members unset means that
    // the body has delivered nothing.
    std::mutex mu;
    std::optional<Result<json>> routed;
    std::optional<std::string> panic;
  };
  auto outcome = std::make_shared<Outcome>();
  auto waiter = std::make_shared<CallWaiter>(co_await boost::asio::this_coro::executor);
  auto& ending = call_ending();
  {
    // Registering has to come before the flag is read below. The other way round, an end falling
    // between the two steps would wake nobody here, and the call would wait for the whole tool
    // body.
    std::lock_guard lock(ending.mu);
    ending.waiting.insert(waiter);
  }
  // Captures nothing and takes everything as parameters, because parameters are kept in the
  // coroutine's own frame, while captures would live in this lambda, which is gone once the call
  // returns.
  auto run_call = [](decltype(router) route, std::string name, json args, std::shared_ptr<Outcome> out,
                     std::shared_ptr<CallWaiter> wake) -> boost::asio::awaitable<void> {
    std::optional<Result<json>> routed;
    std::optional<std::string> panic;
    try {
      routed.emplace(co_await route(std::move(name), std::move(args)));
    } catch (boost::system::system_error const& e) {
      // The task's own cancellation (the runtime shutting down) is no crash of the tool: the
      // waiting call answers as the end does.
      if (e.code() == boost::asio::error::operation_aborted) {
        // The outcome stays empty, which the waiting call reads as the end. The rethrow lets the
        // task itself finish as cancelled.
        wake->wake();
        throw;
      }
      panic = e.what();
    } catch (std::exception const& e) {
      panic = e.what();
    } catch (...) {
      panic = "Unknown panic";
    }
    {
      // The body can finish on another thread just as the waiting call, woken by the end, reads
      // the outcome.
      std::lock_guard lock(out->mu);
      out->routed = std::move(routed);
      out->panic = std::move(panic);
    }
    // Only after the outcome is stored: a call woken earlier could find it empty and answer that
    // the program is ending.
    wake->wake();
  };
  // Once the end has begun, no tool body is started; the call drops through to the ending reply.
  if (!ending.ending.load()) {
    runtime::spawn(link->runtime(), "nats-call-tool-body",
                   run_call(router, request.tool_name, std::move(arguments), outcome, waiter));
    // A failed receive lands in ec instead of being thrown, so the waiter is still taken out of
    // the set below.
    auto [ec] = co_await waiter->woken.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }
  {
    std::lock_guard lock(ending.mu);
    // The set holds a share of the waiter, so leaving it in would keep it for the life of the
    // process.
    ending.waiting.erase(waiter);
  }
  std::optional<Result<json>> routed;
  std::optional<std::string> panic;
  {
    std::lock_guard lock(outcome->mu);
    routed = std::move(outcome->routed);
    panic = std::move(outcome->panic);
  }
  // The end came first or the body was cancelled. A result already stored when the end wakes the
  // call is still sent, since only the outcome counts and not who woke it.
  if (!routed && !panic) {
    spdlog::info("[CMD_TRACE] call_tool 因程序退出而中止: tool={}", request.tool_name);
    routed.emplace(fail(std::string(ending_reply_text)));
  }
  json value;
  // A crash of the tool and an error it returns both become an ordinary error reply; only a routed
  // value goes out as the tool made it.
  if (panic) {
    value = error_reply(fmt::format("Panic: {}", *panic));
  } else if (*routed) {
    value = std::move(**routed);
  } else {
    value = error_reply(routed->error().message);
  }
  spdlog::info("[CMD_TRACE] ◀ NATS call_tool完成: tool={}, 总耗时={}", request.tool_name,
               common::format_elapsed(clock.steady_now() - started, elapsed_digits));
  // Without a reply subject the tool has still run and been logged; only its result is dropped.
  if (!reply) co_return;
  auto text = encode(value).value_or(std::string(serialize_failed_reply));
  // The server would refuse the message and the requester would wait out its own limit for an
  // answer that never comes: it learns instead why there is none.
  if (auto const limit = client.max_payload(); text.size() > limit) {
    spdlog::warn("[NATS] call_tool reply too large: tool={}, {} bytes, the server accepts at most {}; an error is "
                 "sent instead",
                 request.tool_name, text.size(), limit);
    text = encode(error_reply(fmt::format("Tool result too large to send: {} bytes, the NATS server accepts at most {}",
                                          text.size(), limit)))
               .value_or(std::string(serialize_failed_reply));
  }
  (void)co_await client.publish(*reply, text);
}

boost::asio::awaitable<void> rpc_list_local_skills(std::shared_ptr<CloudLink> link, nats::Client client,
                                                   std::optional<std::string> reply) {
  auto const scan = link->neighbours().scan_local_skills;
  json value;
  if (!scan) {
    value = error_reply("list_local_skills is not implemented yet: the skills subsystem is not part of this build");
  } else {
    // Scanning and hashing read files, so they run on the blocking pool.
    auto job = [scan] { return common::collect_skill_items(scan()); };
    auto const items = co_await link->runtime().blocking().run(std::move(job));
    value = skills_reply(items);
  }
  if (!reply) co_return;
  auto const text = encode(value).value_or(std::string());
  (void)co_await client.publish(*reply, text);
}

boost::asio::awaitable<void> rpc_kill_session_commands(std::shared_ptr<CloudLink> link, nats::Client client,
                                                       std::string payload, std::optional<std::string> reply) {
  auto const killer = link->neighbours().killer;
  auto request = read_kill_request(payload);
  json value;
  // Both functions are needed before anything is killed, so a request is not carried out by
  // halves.
  if (!killer.kill_by_flow_sessions || !killer.kill_session) {
    spdlog::warn("[NATS] kill_session_commands: 终端会话未接入，无法执行");
    value = error_reply("kill_session_commands is not implemented yet: terminal sessions are not part of this build");
  } else {
    auto killed = co_await killer.kill_by_flow_sessions(request.session_ids);
    // Terminal sessions named directly come after those found through flow sessions, and only the
    // ones reported as removed are added. If the first step returns t1 and the request names t2
    // and t3, of which only t2 is removed, the reply lists t1 and t2.
    for (auto const& id : request.ht_ids) {
      bool const removed = co_await killer.kill_session(id);
      if (removed) killed.push_back(id);
    }
    spdlog::info("[NATS] kill_session_commands: sessions={} ht_ids显式指定后合计 killed={}",
                 summarised_list(request.session_ids), summarised_list(killed));
    value = kill_reply(killed);
  }
  if (!reply) co_return;
  auto const text = encode(value).value_or(std::string());
  (void)co_await client.publish(*reply, text);
}

}  // namespace detail

}  // namespace norvel::cloud
