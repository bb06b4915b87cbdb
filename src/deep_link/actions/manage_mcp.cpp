/*
 * Carries out one start, stop or uninstall of a configured MCP server that a link's parameters
 * name. manage_mcp picks a helper, which looks the server up in the store, passes its stored
 * launch to the caller's approval callback, and changes something only once that is granted. Start
 * and stop work through the locked manager; uninstall goes to the installer call without taking
 * that lock here. An empty result ends the link as a success, also when the approval was skipped.
 */
#include "deep_link/actions/manage_mcp.hpp"

#include "deep_link/detail/shown_text.hpp"

#include "mcp/publication.hpp"
#include "mcp/installer.hpp"
#include "mcp/manager.hpp"
#include "mcp/process.hpp"
#include "mcp/store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace norvel::deeplink {
namespace {

std::optional<DeepLinkError> error_of(DeepLinkError::Kind kind, std::string detail) {
  DeepLinkError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

std::optional<DeepLinkError> failed(std::string text) {
  return error_of(DeepLinkError::Kind::ExecutionFailed, std::move(text));
}

// Nothing when the change was granted; otherwise the link's outcome.
boost::asio::awaitable<std::optional<std::optional<DeepLinkError>>> unless_granted(ManageApproval const& approve,
                                                                                  ManageOp op, std::string const& name,
                                                                                  common::McpLaunch const& launch) {
  auto const answer = co_await approve(op, name, launch);
  // The outer optional tells whether the link ends here, the inner one how. Granted leaves the
  // outer one empty, so the caller goes on; skipped fills it with an empty inner value, which ends
  // the link without an error; declined fills it with ExecutionFailed.
  if (answer == ManageAnswer::granted) co_return std::nullopt;
  if (answer == ManageAnswer::skipped) co_return std::optional<DeepLinkError>();
  co_return failed(std::string(declined_text));
}

boost::asio::awaitable<std::optional<DeepLinkError>> start(std::string const& name, ManageApproval const& approve) {
  auto const store = mcp::load_mcp_store();
  auto const stored = mcp::mcp_store_get(store, name);
  if (!stored) co_return failed(fmt::format("MCP '{}' not found in config", name));
  if (auto refused = co_await unless_granted(approve, ManageOp::Start, name, stored->launch)) co_return *refused;
  (void)mcp::set_mcp_auto_start(name, true);
  auto manager = co_await mcp::lock_mcp_manager();
  mcp::register_configured_servers(*manager, store);
  auto started = co_await mcp::start_mcp(manager, name);
  manager.unlock();
  if (!started) co_return failed(started.error().message);
  mcp::publish_instances_delayed();
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<DeepLinkError>> stop(std::string const& name, ManageApproval const& approve) {
  auto const stored = mcp::mcp_store_get(mcp::load_mcp_store(), name);
  if (!stored) co_return failed(fmt::format("MCP '{}' not found", name));
  if (auto refused = co_await unless_granted(approve, ManageOp::Stop, name, stored->launch)) co_return *refused;
  (void)mcp::set_mcp_auto_start(name, false);
  // Read again: the lookup above predates both the wait for the user's answer and the change to
  // the automatic start.
  auto const store = mcp::load_mcp_store();
  // Registering and stopping happen under one hold of the lock, which is released before the
  // result is checked, so failure and success leave it alike.
  auto manager = co_await mcp::lock_mcp_manager();
  mcp::register_configured_servers(*manager, store);
  auto stopped = co_await mcp::stop_mcp(*manager, name);
  manager.unlock();
  if (!stopped) co_return failed(stopped.error().message);
  mcp::publish_instances_now();
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<DeepLinkError>> uninstall(std::string const& name,
                                                               ManageApproval const& approve) {
  // Only a configured server's folder is the link's to remove.
  auto const stored = mcp::mcp_store_get(mcp::load_mcp_store(), name);
  if (!stored) co_return failed(fmt::format("MCP '{}' not found in config", name));
  // Checked before the approval, so the user is not asked about a removal that would be refused
  // anyway.
  if (stored->is_builtin) co_return failed(fmt::format("Cannot uninstall builtin MCP '{}'", name));
  if (auto refused = co_await unless_granted(approve, ManageOp::Uninstall, name, stored->launch)) co_return *refused;
  auto removed = co_await mcp::uninstall_mcp(name);
  if (!removed) co_return failed(removed.error().message);
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<DeepLinkError>> manage_mcp(std::map<std::string, std::string> query,
                                                                ManageApproval approve) {
  auto op = query.find("op");
  if (op == query.end()) co_return error_of(DeepLinkError::Kind::MissingParam, "op");
  auto name = query.find("name");
  if (name == query.end()) co_return error_of(DeepLinkError::Kind::MissingParam, "name");
  spdlog::info("[DeepLink:manage-mcp] op={} name={}", detail::one_line(op->second, 200),
               detail::one_line(name->second, 200));
  // The helpers take the name and the approval by reference. Both live in this coroutine's frame,
  // and awaiting the helper here keeps them alive until it finishes. The match is exact, so
  // "Start" falls through to InvalidParam.
  if (op->second == "start") co_return co_await start(name->second, approve);
  if (op->second == "stop") co_return co_await stop(name->second, approve);
  if (op->second == "uninstall") co_return co_await uninstall(name->second, approve);
  co_return error_of(DeepLinkError::Kind::InvalidParam,
                     fmt::format("unknown op '{}' (expect start|stop|uninstall)", op->second));
}

}  // namespace norvel::deeplink
