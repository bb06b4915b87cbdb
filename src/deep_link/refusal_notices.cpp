/*
 * Sends error events to the windows and merges those that come too close together. The first
 * report goes out at once and opens a quiet period; later ones are kept under the mutex, and the
 * first of them starts one task that sleeps until the period ends and sends what was kept. That
 * sending opens a new quiet period, so a steady stream gives one event per period.
 */
#include "deep_link/refusal_notices.hpp"

#include "deep_link/detail/shown_text.hpp"
#include "deep_link/host.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>

namespace norvel::deeplink {
namespace {

constexpr char const* error_event = "deep-link://error";

std::string payload_text(common::OrderedJson const& payload, char const* key) {
  auto found = payload.find(key);
  return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// One event for several: the action and code they share (the first one's code when they differ,
// "unknown" as the action), and a message that counts them and lists the first ones.
common::OrderedJson gathered(std::vector<common::OrderedJson> const& listed, std::size_t count) {
  // Needs at least one listed payload; report() ensures this by keeping one even when the limit is
  // 0.
  std::string action = payload_text(listed.front(), "action");
  std::string code = payload_text(listed.front(), "code");
  for (auto const& one : listed) {
    if (payload_text(one, "action") != action) action = "unknown";
  }
  std::string messages;
  for (auto const& one : listed) {
    if (!messages.empty()) messages += "；";
    messages += detail::one_line(payload_text(one, "message"), detail::shown_value_chars);
  }
  // With 7 reports and a limit of 5, five messages are spelled out, the ellipsis follows and the
  // count says 7.
  if (count > listed.size()) messages += "；…";
  common::OrderedJson payload = common::OrderedJson::object();
  payload["action"] = action;
  payload["code"] = code;
  payload["message"] = fmt::format("{} 个链接未能执行：{}", count, messages);
  payload["raw_url"] = payload_text(listed.front(), "raw_url");
  return payload;
}

// A free coroutine, so its frame owns what it needs while it sleeps.
boost::asio::awaitable<void> send_when_quiet(runtime::Clock* clock, runtime::Clock::SteadyTime when,
                                             std::function<void()> send) {
  co_await clock->sleep_until(when);
  send();
}

}  // namespace

void send_error_event(DeepLinkHost& host, common::OrderedJson const& payload) {
  if (auto sent = host.emit_to_all(error_event, payload); !sent)
    spdlog::warn("[DeepLink] emit error 事件失败: {}", sent.error().message);
}

void RefusalNotices::report(std::shared_ptr<DeepLinkHost> host, runtime::Clock& clock, NoticeLimits limits,
                            common::OrderedJson payload) {
  bool send_now = false;
  std::optional<runtime::Clock::SteadyTime> send_at;
  {
    std::lock_guard lock(mutex_);
    auto const now = clock.steady_now();
    if (limits.gather.count() <= 0) {
      send_now = true;
    } else if (!sending_ && (!quiet_until_ || now >= *quiet_until_)) {
      // With 10 s to gather, a report at 0 s goes out here; those at 3 s and 7 s are kept and
      // leave together at 10 s. While a task is still due, a report joins it even if the period
      // has just ended.
      send_now = true;
      quiet_until_ = now + limits.gather;
    } else {
      if (kept_.listed.size() < std::max<std::size_t>(limits.listed, 1)) kept_.listed.push_back(payload);
      ++kept_.count;
      if (!sending_) {
        sending_ = true;
        send_at = *quiet_until_;
      }
    }
  }
  if (send_now) send_error_event(*host, payload);
  if (!send_at) return;
  auto self = shared_from_this();
  // The captured pointers keep this object and the host alive while the task sleeps; the clock is
  // held by plain pointer and must outlive it.
  std::function<void()> send = [self, host, clock = &clock, limits] { self->send_kept(*host, *clock, limits); };
  auto work = send_when_quiet(&clock, *send_at, std::move(send));
  (void)runtime::spawn(host->runtime(), "deep-link notices", std::move(work));
}

void RefusalNotices::send_kept(DeepLinkHost& host, runtime::Clock& clock, NoticeLimits limits) {
  Kept kept;
  {
    std::lock_guard lock(mutex_);
    // Emptied under the same lock that clears sending_, so a report arriving now starts a new
    // batch with its own task.
    kept = std::exchange(kept_, {});
    sending_ = false;
    quiet_until_ = clock.steady_now() + limits.gather;
  }
  if (kept.count == 0) return;
  // Sent after the lock is released, so reports from other threads don't wait for the windows.
  send_error_event(host, kept.count == 1 ? kept.listed.front() : gathered(kept.listed, kept.count));
}

}  // namespace norvel::deeplink
