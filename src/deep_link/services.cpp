/*
 * Holds the services the deep-link code runs on and supplies defaults for those not set. One
 * mutex-guarded slot keeps whatever was last stored; a read copies it under the lock and fills the
 * gaps in the copy, so the slot itself stays as it was set. The default functions are thin
 * coroutines that turn a link's values into calls on the MCP and skills installers.
 */
#include "deep_link/host.hpp"

#include "deep_link/settings.hpp"
#include "mcp/installer.hpp"
#include "mcp/publication.hpp"
#include "skills/install.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace norvel::deeplink {
namespace {

// Takes `install` by value, so the coroutine frame owns it and its parts can be moved into the
// request.
boost::asio::awaitable<void> install_with_mcp_installer(McpUrlInstall install) {
  mcp::McpInstallRequest request;
  request.task_id = std::move(install.task_id);
  request.url = std::move(install.url);
  request.env_values = std::move(install.env);
  request.approve = std::move(install.approve);
  request.same_origin_redirects_only = install.same_origin_redirects_only;
  auto work = mcp::install_from_url(std::move(request));
  co_await std::move(work);
}

boost::asio::awaitable<Result<void>> register_with_mcp_manager(common::McpManifest manifest,
                                                               std::map<std::string, std::string> env,
                                                               std::optional<std::string> market_hash) {
  auto work = mcp::register_and_start_mcp(manifest.name, manifest.display_name, manifest.launch, std::move(env),
                                          std::move(market_hash));
  co_return co_await std::move(work);
}

boost::asio::awaitable<void> install_with_skills_installer(std::shared_ptr<DeepLinkHost> host, std::string task_id,
                                                           std::string url, skills::LinkedInstall linked) {
  // With no skills host the log line is the one trace of the skipped install, as the coroutine
  // returns no result.
  auto skills_host = host->skills_host();
  if (!skills_host) {
    spdlog::error("[DeepLink:install-skill] 没有可用的 skills 宿主，未安装");
    co_return;
  }
  auto work = skills::install_skill_from_url(std::move(skills_host), std::move(task_id), std::move(url), false,
                                             std::move(linked));
  co_await std::move(work);
}

// Replaces empty members only, so a caller may set a single service and keep the defaults for the
// others.
void fill_defaults(DeepLinkServices& s) {
  if (!s.universal_link_host) s.universal_link_host = std::string(settings::universal_link_host);
  if (!s.clock) s.clock = &runtime::system_clock();
  if (!s.install_mcp_from_url) s.install_mcp_from_url = install_with_mcp_installer;
  if (!s.register_and_start_mcp) s.register_and_start_mcp = register_with_mcp_manager;
  if (!s.install_skill) s.install_skill = install_with_skills_installer;
  if (!s.publish_instances) s.publish_instances = mcp::publish_instances_now;
  // Made once and shared by every copy that lacks its own: a burst of notices can be gathered only
  // if the calls meet in one object.
  static auto const questions = std::make_shared<LinkQuestions>();
  static auto const notices = std::make_shared<RefusalNotices>();
  if (!s.questions) s.questions = questions;
  if (!s.notices) s.notices = notices;
}

struct ServicesSlot {
  std::mutex mutex;
  DeepLinkServices services;
};

ServicesSlot& slot() {
  static ServicesSlot s;
  return s;
}

}  // namespace

void set_deep_link_services(DeepLinkServices services) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.services = std::move(services);
}

// Gives a snapshot: a later set_deep_link_services does not change a copy already handed out.
DeepLinkServices deep_link_services() {
  DeepLinkServices copy;
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    copy = s.services;
  }
  fill_defaults(copy);
  return copy;
}

}  // namespace norvel::deeplink
