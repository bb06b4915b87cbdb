// Installing a server from a downloaded package, with progress events to the pages, and the
// whole removal of an installed server.
#pragma once

#include "common/records/mcp_config.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace norvel::mcp {

struct McpInstallRequest {
  std::string task_id;  // names the install in its events; also the server's market hash
  std::string url;
  std::map<std::string, std::string> env_values;
  // For a package the user agreed to by the host they were shown: a redirect elsewhere ends it.
  bool same_origin_redirects_only = false;
  // When set, asked once the manifest is read, before the install is admitted and anything is
  // written or started; a text ends the install as its failure.
  std::function<boost::asio::awaitable<std::optional<std::string>>(common::McpManifest const&)> approve = {};
};

// The names whose installs are under way, from their manifest step to their end.
class InstallingMcps {
 public:
  // False when the name is under way already.
  bool try_insert(std::string const& name);
  void remove(std::string const& name);
  bool contains(std::string const& name) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;
};

InstallingMcps& installing_mcps();

// "mcp:install-progress" to every window. Without a percentage the key is left out unless
// `pct_null` asks for it as null.
void emit_mcp_install_progress(std::string const& task_id, std::string const& name, std::string const& step,
                               std::string const& message, std::optional<std::uint64_t> pct, bool done, bool error,
                               bool pct_null = true);

// Download, manifest, guard, folder, extraction, registration, start; every outcome is told by
// the events, the last and only the last with done true, an exception included. A server that
// is installed but fails to start ends the install with an error event that says so; it stays
// installed and stored.
boost::asio::awaitable<void> install_from_url(McpInstallRequest request);

struct InstallOutcome {
  std::optional<std::string> start_error;  // the start's failure; the server is installed all the same
};

// Replaces any entry of the name, stores the configuration (auto-start on) and starts it.
// Errors: "注册失败: {}", "保存配置失败: {}"; a failed start is logged and given in the outcome.
boost::asio::awaitable<Result<InstallOutcome>> register_store_and_start(std::string name,
                                                                        std::optional<std::string> display_name,
                                                                        common::McpLaunch launch,
                                                                        std::map<std::string, std::string> env_values,
                                                                        std::optional<std::string> market_hash);

// Replaces any entry of the name, stores the configuration (auto-start on) and starts it. A failed
// start is logged and does not fail this. Errors: "注册失败: {}", "保存配置失败: {}".
boost::asio::awaitable<Result<void>> register_and_start_mcp(std::string name, std::optional<std::string> display_name,
                                                            common::McpLaunch launch,
                                                            std::map<std::string, std::string> env_values,
                                                            std::optional<std::string> market_hash);

// Refuses a built-in server ("Cannot uninstall builtin MCP '{}'"); otherwise takes the server out
// of the manager, removes its folder (a failure is only logged) and its store entry, and
// publishes the instances. "保存配置失败: {}" when the store cannot be written.
boost::asio::awaitable<Result<void>> uninstall_mcp(std::string name);

}  // namespace norvel::mcp
