// What the deep links need from the rest of the program and every duration they use, wired at
// start-up and replaced in tests.
#pragma once

#include "common/json_writer.hpp"
#include "common/records/mcp_config.hpp"
#include "common/result.hpp"
#include "deep_link/link_questions.hpp"
#include "deep_link/refusal_notices.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "skills/install.hpp"
#include "skills/services.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace norvel::deeplink {

class PendingRunFlowState;
class PendingInstallTemplateState;

// The application handle as the deep links use it: windows, events, managed state, and the
// runtime their actions run on.
class DeepLinkHost {
 public:
  virtual ~DeepLinkHost() = default;

  // Sends the event to every window; the error says why it could not be sent.
  virtual Result<void> emit_to_all(std::string const& event, common::OrderedJson const& payload) = 0;
  // Window operations wait for the main loop, so they are awaited rather than blocking the
  // runtime thread of the action.
  // Shows, unminimises and focuses the live window of exactly this label, each step's failure
  // ignored; false when there is no such window.
  virtual boost::asio::awaitable<bool> raise_window(std::string label) = 0;
  // Shows and focuses a live window of the label (false) or creates one (true).
  virtual boost::asio::awaitable<Result<bool>> open_or_focus_window(std::string label, std::string page,
                                                                    std::string title, double width,
                                                                    double height) = 0;
  // Returns when the event arrives or the limit passes; never fails.
  virtual boost::asio::awaitable<void> wait_for_window_ready(std::string event, std::uint64_t limit_seconds) = 0;
  // Asks the user in a native dialog whose default button declines; true only when the user
  // accepted, false when declined, closed or when no dialog could be shown.
  virtual boost::asio::awaitable<bool> confirm(std::string title, std::string message) = 0;
  // The slots the shell manages from start-up.
  virtual std::shared_ptr<PendingRunFlowState> pending_run_flow() = 0;
  virtual std::shared_ptr<PendingInstallTemplateState> pending_install_template() = 0;
  // Where each link's action runs as a task of its own.
  virtual runtime::Runtime& runtime() = 0;
  // The same application as the skills see it, for the skills installer's events; never null.
  virtual std::shared_ptr<skills::SkillsHost> skills_host() = 0;
};

struct DeepLinkTimings {
  // Lookups of the main window before an action gives up waiting for it, and the pause between two.
  std::uint32_t main_window_lookups = 10;
  std::chrono::milliseconds main_window_retry{300};
  std::uint64_t window_ready_seconds = 8;
  // The oldest pending record a take still hands out.
  std::chrono::milliseconds pending_max_age{300'000};
  // How far ahead a signed link's expiry may lie.
  std::chrono::seconds max_expiry_ahead{600};
  QuestionLimits questions;
  NoticeLimits notices;
};

// Asked once the package's manifest is read and before anything is written or started; a text
// refuses the installation with that text.
using McpManifestApproval =
    std::function<boost::asio::awaitable<std::optional<std::string>>(common::McpManifest const& manifest)>;

// The market installation of an MCP server package (task id = market hash).
struct McpUrlInstall {
  std::string task_id;
  std::string url;
  std::map<std::string, std::string> env;
  McpManifestApproval approve;
  // The user agreed to the host they were shown: a redirect elsewhere ends the download.
  bool same_origin_redirects_only = false;
};
using McpUrlInstallFn = std::function<boost::asio::awaitable<void>(McpUrlInstall install)>;
// Stores a server's configuration (automatic start on) and starts it; the failure's text.
using McpRegisterFn = std::function<boost::asio::awaitable<Result<void>>(
    common::McpManifest manifest, std::map<std::string, std::string> env, std::optional<std::string> market_hash)>;
// Installs a skill from its package address, reporting only through the skills' progress events;
// `linked` holds what the user agreed to (the host they were shown, the skill's name).
using SkillInstallFn = std::function<boost::asio::awaitable<void>(std::shared_ptr<DeepLinkHost> host, std::string task_id,
                                                                  std::string url, skills::LinkedInstall linked)>;
// Starts a publication of the client's instances without waiting for it.
using PublishInstancesFn = std::function<void()>;

struct DeepLinkServices {
  // The host of the platform's universal links; defaults to the one the application registers.
  std::optional<std::string> universal_link_host;
  runtime::Clock* clock = nullptr;
  DeepLinkTimings timings;
  McpUrlInstallFn install_mcp_from_url;
  McpRegisterFn register_and_start_mcp;
  SkillInstallFn install_skill;
  PublishInstancesFn publish_instances;
  // Shared by every link of the process: the questions asked one at a time, the error events gathered.
  std::shared_ptr<LinkQuestions> questions;
  std::shared_ptr<RefusalNotices> notices;
};

// Members left empty get their defaults: the registered universal-link host, the system clock,
// the MCP installer and manager, the skills installer, the MCP manager's publication, and the
// process's one question queue and notice gatherer.
void set_deep_link_services(DeepLinkServices services);
// A copy with every member set.
DeepLinkServices deep_link_services();

}  // namespace norvel::deeplink
