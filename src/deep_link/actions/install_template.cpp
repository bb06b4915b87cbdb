/*
 * Checks the link's template id, leaves it as a record in the host's pending slot, brings the main
 * window forward and emits an event without a payload. The id travels only in the slot, so the
 * record has to be in place before the event goes out.
 */
#include "deep_link/actions/install_template.hpp"

#include "deep_link/detail/link.hpp"
#include "deep_link/detail/main_window.hpp"
#include "deep_link/pending.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace norvel::deeplink {
namespace {

using Kind = DeepLinkError::Kind;

// Template ids are hexadecimal with hyphens, as UUIDs are written; this keeps anything else out
// of the page's navigation.
bool valid_template_id(std::string_view id) {
  // The empty check is needed because all_of is true for an empty range. Only length and
  // characters count, not the grouping of a UUID: a 36-character UUID and "ab-1" pass, "xyz"
  // fails.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

}  // namespace

boost::asio::awaitable<ActionResult> install_template_action(DeepLinkContext ctx) {
  auto const param = ctx.params.find("template_id");
  if (param == ctx.params.end()) co_return deep_link_error(Kind::MissingParam, "template_id");
  std::string const template_id = param->second;
  if (!valid_template_id(template_id)) co_return deep_link_error(Kind::InvalidParam, "template_id 非法: " + template_id);
  spdlog::info("[DeepLink:install-template] templateId={}", detail::loggable_value(template_id));

  auto const services = deep_link_services();
  auto slot = ctx.app->pending_install_template();
  if (!slot) co_return deep_link_error(Kind::ExecutionFailed, "pending install-template state is not managed");
  PendingInstallTemplate record;
  record.template_id = template_id;
  record.ts = unix_millis(*services.clock);
  slot->put(std::move(record));

  auto raising = detail::bring_main_window_forward(*ctx.app, *services.clock, services.timings);
  bool const found = co_await std::move(raising);
  // A missing window does not end the action: the record is already in the slot, and the event
  // goes to all pages rather than to this window.
  if (!found) spdlog::warn("[DeepLink:install-template] main 窗口未找到（已重试 10×300ms），仍 emit 唤醒信号");

  if (auto sent = ctx.app->emit_to_all("install-template", nullptr); !sent)
    co_return deep_link_error(Kind::ExecutionFailed, "emit failed: " + sent.error().message);
  spdlog::info("[DeepLink:install-template] pending 已入 State + emit 唤醒信号，等待前端 take");
  co_return std::nullopt;
}

}  // namespace norvel::deeplink
