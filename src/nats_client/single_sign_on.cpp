/*
 * Lets a newly connected client push out others signed in with the same secret, and handles being
 * pushed out itself. After a reconnect it publishes to the secret's force-logout subject, starts
 * renewing the presence entry and syncs the instances; for a first connection the session start
 * runs these steps. The subscription loop is the receiving side: a message there stops the local
 * session and then tells the neighbours and the pages.
 */
#include "common/elapsed.hpp"
#include "common/user_manager.hpp"
#include "nats/log_mask.hpp"
#include "nats_client/cloud_link.hpp"
#include "nats_client/detail/log_text.hpp"
#include "nats_client/detail/session_tasks.hpp"
#include "nats_client/subjects.hpp"
#include "runtime/task.hpp"

#include <spdlog/spdlog.h>

namespace norvel::cloud {

boost::asio::awaitable<void> CloudLink::on_nats_event(nats::Event event) {
  switch (event.kind) {
    case nats::EventKind::connected:
      // The session start runs the on-connect steps itself after registering the session;
      // running them for the first connection as well would kick and publish twice.
      if (!event.reconnected) {
        spdlog::debug("[NATS] Event::Connected (首次连接，由会话启动触发 on_nats_connected)");
        co_return;
      }
      spdlog::info("[NATS] Event::Connected，触发 on_nats_connected");
      co_await on_nats_connected();
      co_return;
    case nats::EventKind::disconnected:
      spdlog::warn("[NATS] Event::Disconnected");
      co_return;
    default:
      spdlog::debug("[NATS] 其他事件: {}", event.describe());
      co_return;
  }
}

// Needs a registered client and a stored user with a usable secret. Lacking either, it skips the
// presence renewal and the instance sync along with the broadcast.
boost::asio::awaitable<void> CloudLink::on_nats_connected() {
  std::optional<nats::Client> client;
  // The first look comes before any wait, so a client that is already registered costs no delay.
  // With 5 checks and a step of 100 ms, for example, it gives up after 500 ms, the product that
  // the warning shows.
  for (int check = 0; check < timing().active_client_checks; ++check) {
    client = active_nats_client();
    if (client) break;
    co_await clock().sleep_for(timing().active_client_check_step);
  }
  if (!client) {
    spdlog::warn("[NATS] on_nats_connected: 等待 ACTIVE_NC 超时({})，跳过",
                 common::format_elapsed(timing().active_client_check_step * timing().active_client_checks,
                                        detail::elapsed_digits));
    co_return;
  }
  auto user = co_await common::get_current_user_record();
  // The secret becomes part of the subject below, so one that is not a valid subject token must
  // not get that far.
  if (!user || !user->nats_secret || !is_valid_nats_secret(*user->nats_secret)) {
    spdlog::debug("[NATS] on_nats_connected: 无有效 nats_secret，跳过");
    co_return;
  }
  auto const subject = force_logout_subject(*user->nats_secret);
  auto const published = co_await client->publish(subject, "");
  // A failed broadcast is only logged; the presence entry and the instances are still brought up
  // to date.
  if (published) {
    spdlog::info("[SSO][KICK] ✅ 广播 force_logout 成功: subject={}", nats::mask_secrets(subject));
  } else {
    spdlog::error("[SSO][KICK] 广播 force_logout 失败: subject={}, err={}", nats::mask_secrets(subject),
                  nats::mask_secrets(published.error().message));
  }
  // Runs as its own task, since renewing presence may retry for a while and the instance sync
  // should not wait for it. The task gets its own share of the link, which requires that the link
  // is owned by a shared_ptr.
  runtime::spawn(runtime(), "nats-reput-presence", detail::run_reput(shared_from_this()));
  co_await sync_instances();
}

namespace detail {

boost::asio::awaitable<void> force_logout_subscription_loop(std::shared_ptr<CloudLink> link, std::string subject,
                                                            nats::Subscription subscription) {
  // The subject contains the user's secret, so the log lines use this masked form.
  auto const shown = nats::mask_secrets(subject);
  spdlog::info("[SSO][④] force_logout 订阅协程已启动，等待消息: subject={}", shown);
  for (;;) {
    auto message = co_await subscription.next();
    if (!message) {
      spdlog::info("[SSO][④] force_logout 订阅协程退出: subject={}", shown);
      co_return;
    }
    spdlog::warn("[SSO][④] ✅ 收到 force_logout NATS 消息: subject={}, payload={}", shown,
                 lossy_utf8(message->payload));
    // This stop aborts the task running here; the abort lands at the next wait, so the
    // emission below still happens.
    co_await link->ensure_session_stopped();
    spdlog::info("[SSO][④] ensure_session_stopped 完成，开始向前端 emit force_logout");
    // Not awaited: the stop above aborts this task at its next wait.
    if (auto const told = link->neighbours().forced_logout) told();
    auto const emit = link->neighbours().emit_to_pages;
    // Without page events the message is only logged; the session has been stopped by then and
    // stays so. The same holds when the emission below fails, which is not tried again.
    if (!emit) {
      spdlog::error("[SSO][④] emit force_logout 失败: 页面事件尚未接入");
      continue;
    }
    auto const sent = emit("force_logout", nlohmann::json{{"reason", "另一个客户端已登录"}});
    if (sent) {
      spdlog::info("[SSO][④] ✅ emit force_logout 成功");
    } else {
      spdlog::error("[SSO][④] emit force_logout 失败: {}", sent.error().message);
    }
  }
}

}  // namespace detail

}  // namespace norvel::cloud
