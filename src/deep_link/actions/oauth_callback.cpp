/*
 * Passes an OAuth provider's return link on to the application's pages. The provider comes from
 * the first path segment, and it is sent with the link's parameters as one event, after an attempt
 * to bring the main window forward. Nothing here interprets the parameters.
 */
#include "deep_link/actions/oauth_callback.hpp"

#include "deep_link/detail/link.hpp"
#include "common/debug_notation.hpp"
#include "deep_link/detail/main_window.hpp"

#include <spdlog/spdlog.h>

namespace norvel::deeplink {
namespace {

using Kind = DeepLinkError::Kind;

// {"params": {...}, "provider": "..."}: both levels with their keys in ascending order.
common::OrderedJson callback_payload(std::string const& provider, std::map<std::string, std::string> const& params) {
  common::OrderedJson members = common::OrderedJson::object();
  // The map iterates in key order, and "params" is added before "provider". Provider "acme" with
  // state=s and code=c gives {"params":{"code":"c","state":"s"},"provider":"acme"}.
  for (auto const& [key, value] : params) members[key] = value;
  common::OrderedJson payload = common::OrderedJson::object();
  payload["params"] = std::move(members);
  payload["provider"] = provider;
  return payload;
}

}  // namespace

boost::asio::awaitable<ActionResult> handle_oauth_callback(DeepLinkContext ctx) {
  // sub_path holds only non-empty segments, so the provider taken from its front is never empty;
  // further segments are ignored.
  if (ctx.sub_path.empty()) co_return deep_link_error(Kind::MissingParam, "provider (sub_path[0])");
  std::string const provider = ctx.sub_path.front();
  // Only the names: the values are the provider's codes and state.
  std::vector<std::string> names;
  for (auto const& [key, value] : ctx.params) names.push_back(key);
  spdlog::info("[DeepLink:oauth-callback] provider={} params={}", detail::loggable_value(provider),
               detail::loggable_value(common::debug_list(names), 400));

  auto const services = deep_link_services();
  auto raising = detail::bring_main_window_forward(*ctx.app, *services.clock, services.timings);
  bool const found = co_await std::move(raising);
  if (!found) spdlog::warn("[DeepLink:oauth-callback] main 窗口未找到（已重试 10×300ms），仍尝试 emit 事件");

  auto const payload = callback_payload(provider, ctx.params);
  if (auto sent = ctx.app->emit_to_all("deep-link://oauth-callback", payload); !sent)
    co_return deep_link_error(Kind::ExecutionFailed, "emit failed: " + sent.error().message);
  spdlog::info("[DeepLink:oauth-callback] 已 emit deep-link://oauth-callback，前端最多重投 5 次到 iframe");
  co_return std::nullopt;
}

}  // namespace norvel::deeplink
