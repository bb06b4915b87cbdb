// Starting one platform flow for one batch of settled files, with its console report.
#pragma once

#include "common/records/file_monitor.hpp"
#include "common/result.hpp"
#include "plugins/file_monitor/environment.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace norvel::plugins {

namespace detail {
class HttpClient;
}

// The configured API base URL, read anew on every call; "未配置API服务地址，请先在设置中配置"
// when it is absent or empty.
Result<std::string> plugins_api_base_url(MonitorEnvironment const& env);

// Holds the one HTTP client that every poller of a manager uses. Shared by the manager and each
// of its polling tasks, which outlive the command that started them.
class FlowExecutor {
 public:
  static std::shared_ptr<FlowExecutor> create(MonitorEnvironment env);

  // POSTs the batch's paths to "{base}/flow-api/flows/run/{flow_id}" with the bearer token of
  // `owner`, one attempt, and reports request and answer on the console. Nothing is sent unless
  // `owner` is the signed-in user and has a token. Success means a 2xx status, whatever the body
  // says.
  boost::asio::awaitable<Result<void>> run_flow_batch(common::MonitorConfig config,
                                                      std::vector<std::filesystem::path> paths,
                                                      std::string owner);

 private:
  FlowExecutor(MonitorEnvironment env, std::shared_ptr<detail::HttpClient> client);
  MonitorEnvironment env_;
  std::shared_ptr<detail::HttpClient> client_;  // null when curl could not be set up
};

}  // namespace norvel::plugins
