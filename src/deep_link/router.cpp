/*
 * Turns received link texts into running actions. Each link is parsed, brought to the
 * application's own scheme if it is a universal link, matched by its host to an entry of the
 * action table, checked as that entry's security level demands, and then spawned as a task on the
 * host's runtime. A refusal before the spawn and a failure reported by the action both end in
 * emit_deep_link_error, which passes them to the shared notice gatherer. One link's refusal
 * doesn't stop the links after it.
 */
#include "deep_link/router.hpp"

#include "deep_link/actions/install_mcp.hpp"
#include "deep_link/actions/install_skill.hpp"
#include "deep_link/actions/install_template.hpp"
#include "deep_link/actions/manage_mcp.hpp"
#include "deep_link/actions/oauth_callback.hpp"
#include "deep_link/actions/run_flow.hpp"
#include "deep_link/detail/consent.hpp"
#include "deep_link/detail/link.hpp"
#include "deep_link/detail/shown_text.hpp"
#include "deep_link/signing.hpp"
#include "runtime/task.hpp"
#include "shell/build_identity.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace norvel::deeplink {
namespace {

using Kind = DeepLinkError::Kind;
// Failure texts carry an installer's or a parser's words, longer than a name.
constexpr std::size_t shown_message_chars = 300;

// What the user is told of a refusal: the signature's and the expiry's parameters are the link's
// own workings and are named by what they are for; the log keeps the parameters' names.
std::string shown_message(DeepLinkError const& error) {
  using Kind = DeepLinkError::Kind;
  // For these errors the detail begins with the parameter's name, which is what tells them from
  // errors about the action's own parameters.
  bool const about_signing = error.detail.starts_with("__sig") || error.detail.starts_with("__exp");
  if (!about_signing) return error.message();
  if (error.kind == Kind::MissingParam)
    return error.detail == "__sig" ? "链接未签名，无法确认它来自平台" : "链接缺少有效期，无法确认它来自平台";
  return "链接的有效期无效";
}
using Execute = boost::asio::awaitable<ActionResult> (*)(DeepLinkContext);

// Adapts a plain coroutine function to the action interface. The name is kept as a view, so it
// must refer to text that outlives the object, as the constants passed in action_table() do.
class BuiltinAction final : public DeepLinkAction {
 public:
  BuiltinAction(std::string_view name, SecurityLevel level, Execute execute)
      : name_(name), level_(level), execute_(execute) {}
  std::string_view name() const override { return name_; }
  SecurityLevel security_level() const override { return level_; }
  boost::asio::awaitable<ActionResult> execute(DeepLinkContext ctx) const override { return execute_(std::move(ctx)); }

 private:
  std::string_view name_;
  SecurityLevel level_;
  Execute execute_;
};

// A free coroutine, so its frame owns the host while the action awaits the user's answer.
boost::asio::awaitable<ManageAnswer> approve_manage(std::shared_ptr<DeepLinkHost> host, std::string request,
                                                    ManageOp op, std::string name, common::McpLaunch launch) {
  // Nothing in an unsigned link says who made it, so every change it asks for is the user's call.
  auto question = detail::manage_question(detail::consent_locale(), op, name, op == ManageOp::Start ? &launch : nullptr);
  auto asking = detail::ask(*host, manage_mcp_action_name, std::move(request), std::move(question));
  switch (co_await std::move(asking)) {
    case LinkQuestions::Answer::accepted: co_return ManageAnswer::granted;
    case LinkQuestions::Answer::declined: co_return ManageAnswer::declined;
    // Merged and dropped requests were never put to the user, so they are kept apart from a
    // refusal.
    default: co_return ManageAnswer::skipped;
  }
}

boost::asio::awaitable<ActionResult> manage_mcp_execute(DeepLinkContext ctx) {
  // The request's identity is computed here, while ctx is whole, because its parameters are moved
  // into manage_mcp below. The lambda holds its own copies of host and request and passes copies
  // on, so it can be called more than once.
  ManageApproval approve = [host = ctx.app, request = detail::request_of(ctx)](ManageOp op, std::string name,
                                                                              common::McpLaunch launch) {
    return approve_manage(host, request, op, std::move(name), std::move(launch));
  };
  auto work = manage_mcp(std::move(ctx.params), std::move(approve));
  co_return co_await std::move(work);
}

std::optional<DeepLinkError> check(DeepLinkAction const& action, std::map<std::string, std::string> const& params,
                                   DeepLinkServices const& services) {
  // Open links pass without a check, since their actions are reachable by a link from anyone. A
  // level that is neither Open nor Signed falls to the user check.
  switch (action.security_level()) {
    case SecurityLevel::Open: return std::nullopt;
    case SecurityLevel::Signed:
      return verify_deep_link_signature(action.name(), params, *services.clock, services.timings.max_expiry_ahead);
    default: return check_link_user(params);
  }
}

void route_one(std::shared_ptr<DeepLinkHost> const& app, ActionTable const& table, DeepLinkServices const& services,
               std::string const& raw) {
  auto const received = detail::parse_link(raw);
  // The entries pass only texts that parse as URLs; anything else has no action to name.
  if (!received) return;
  spdlog::info("[DeepLink] 收到 URL: {}", detail::loggable_link(raw));

  auto const scheme = std::string(shell::build::deep_link_scheme);
  // From here on, link is the text that gets interpreted, while raw stays as received for the log,
  // the error events and the action's context.
  std::string link = raw;
  if (auto rewritten = detail::rewrite_universal_link(*received, *services.universal_link_host, scheme)) {
    spdlog::info("[DeepLink] universal link 归一化: {} → {}", detail::loggable_link(raw),
                 detail::loggable_link(*rewritten));
    link = std::move(*rewritten);
  }
  // Parsed again because the rewriting may have replaced the text; the scheme, host, path and
  // parameters below all come from this second result.
  auto const url = detail::parse_link(link);
  if (!url) return;

  auto const link_scheme = detail::scheme_of(*url);
  // Compared after the rewriting, so a universal link arrives here already under the application's
  // scheme and needs no case of its own.
  if (link_scheme != scheme) {
    spdlog::warn("[DeepLink] 拒绝未知 scheme: {} (期望 {})", detail::loggable_value(link_scheme), scheme);
    emit_deep_link_error(app, "unknown", deep_link_error(Kind::InvalidParam, "unknown scheme: " + link_scheme), raw);
    return;
  }
  auto const name = detail::host_of(*url).value_or("");
  if (name.empty()) {
    spdlog::warn("[DeepLink] 缺少 action 名: {}", detail::loggable_link(raw));
    emit_deep_link_error(app, "unknown", deep_link_error(Kind::UnknownAction, "(empty)"), raw);
    return;
  }
  auto const found = table.find(name);
  if (found == table.end()) {
    spdlog::warn("[DeepLink] 未注册的 action: {}", detail::loggable_value(name));
    emit_deep_link_error(app, name, deep_link_error(Kind::UnknownAction, name), raw);
    return;
  }
  auto const& action = found->second;

  auto params = detail::params_of(*url);
  // Runs while __sig and __exp are still among the parameters, because the signature check reads
  // them; erasing them earlier would make signed links fail as unsigned.
  if (auto refused = check(*action, params, services)) {
    spdlog::warn("[DeepLink:{}] 安全校验失败: {}", name, detail::loggable_value(refused->message(), shown_message_chars));
    emit_deep_link_error(app, name, *refused, raw);
    return;
  }
  // Removed for open actions too, so that no action sees them as parameters of its own.
  params.erase("__sig");
  params.erase("__exp");

  DeepLinkContext ctx;
  ctx.app = app;
  ctx.action = name;
  ctx.sub_path = detail::sub_path_of(*url);
  ctx.raw_url = raw;
  ctx.params = std::move(params);
  // The coroutine takes app, action and context by value, so they live in its frame after this
  // function has returned and the table is gone.
  auto work = run_deep_link_action(app, action, std::move(ctx));
  // Nobody awaits the action; the runtime logs a task that ends by throwing.
  (void)runtime::spawn(app->runtime(), fmt::format("deep-link {}", name), std::move(work));
}

}  // namespace

// Builds a new table on each call. The level given here decides which check route_one makes before
// the action runs, so a new entry's level must fit what its action does without asking. A second
// entry under the same name would be ignored, since emplace keeps the first.
ActionTable action_table() {
  ActionTable table;
  auto add = [&table](std::string_view name, SecurityLevel level, Execute execute) {
    table.emplace(std::string(name), std::make_shared<BuiltinAction const>(name, level, execute));
  };
  add("install-skill", SecurityLevel::Signed, install_skill_action);
  add("install-mcp", SecurityLevel::Signed, install_mcp_action);
  add(manage_mcp_action_name, SecurityLevel::Open, manage_mcp_execute);
  add("run-flow", SecurityLevel::Open, run_flow_action);
  add("install-template", SecurityLevel::Open, install_template_action);
  add("oauth-callback", SecurityLevel::Signed, handle_oauth_callback);
  return table;
}

void handle_deep_link(std::shared_ptr<DeepLinkHost> app, std::vector<std::string> const& urls) {
  handle_deep_link(std::move(app), urls, action_table());
}

void handle_deep_link(std::shared_ptr<DeepLinkHost> app, std::vector<std::string> const& urls,
                      ActionTable const& table) {
  if (!app) return;
  // One copy of the services serves the whole batch, so its links are judged by the same clock and
  // limits even if the services are replaced meanwhile.
  auto const services = deep_link_services();
  for (auto const& raw : urls) route_one(app, table, services, raw);
}

boost::asio::awaitable<void> run_deep_link_action(std::shared_ptr<DeepLinkHost> app,
                                                  std::shared_ptr<DeepLinkAction const> action, DeepLinkContext ctx) {
  // Both texts are copied before ctx is moved into the action, because the error event after the
  // wait still needs them.
  std::string const name(action->name());
  std::string const raw_url = ctx.raw_url;
  spdlog::info("[DeepLink:{}] 开始执行", name);
  auto work = action->execute(std::move(ctx));
  ActionResult const outcome = co_await std::move(work);
  // An empty result means success; otherwise it holds the error.
  if (!outcome) {
    spdlog::info("[DeepLink:{}] 执行成功", name);
    co_return;
  }
  spdlog::error("[DeepLink:{}] 执行失败: {}", name, detail::loggable_value(outcome->message(), shown_message_chars));
  emit_deep_link_error(app, name, *outcome, raw_url);
}

void emit_deep_link_error(std::shared_ptr<DeepLinkHost> const& app, std::string const& action,
                          DeepLinkError const& error, std::string const& raw_url) {
  // The pages show the action and the message in a dialog, and both can carry text of the link.
  common::OrderedJson payload = common::OrderedJson::object();
  // Shortened to the limit for shown values, since for an unregistered action this name is
  // whatever the link had as its host.
  payload["action"] = detail::one_line(action, detail::shown_value_chars);
  payload["code"] = error.code();
  payload["message"] = detail::one_line(shown_message(error), shown_message_chars);
  payload["raw_url"] = raw_url;
  // Fetched anew, as an action may fail long after its link was routed. The gatherer may hold the
  // event back and merge it with others, so it need not have gone out when this returns.
  auto const services = deep_link_services();
  services.notices->report(app, *services.clock, services.timings.notices, std::move(payload));
}

}  // namespace norvel::deeplink
