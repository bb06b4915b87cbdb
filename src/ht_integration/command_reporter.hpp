// Reports of a watched command's state to the platform, whose answer may order it killed.
#pragma once

#include "common/http_exchange.hpp"
#include "common/result.hpp"
#include "ht_integration/session_manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace norvel::terminal {

// One HTTP client per request: a time limit, and no proxy at all for loopback hosts.
class ReportHttpClient {
 public:
  struct Response {
    long status = 0;
    std::string body;
    // "404 Not Found"
    std::string status_text() const;
  };

  ReportHttpClient(ReportHttpClient&&) noexcept = default;
  ReportHttpClient& operator=(ReportHttpClient&&) = delete;

  bool uses_proxy() const { return use_proxy_; }

  // Blocking. A transport failure gives "请求失败: {}".
  Result<Response> post(std::string const& url, std::map<std::string, std::string> const& headers,
                        std::string const& body);

 private:
  friend Result<ReportHttpClient> build_report_http_client(std::string_view url,
                                                           std::chrono::milliseconds limit);
  ReportHttpClient(common::HttpHandle handle, std::chrono::milliseconds limit, bool use_proxy)
      : handle_(std::move(handle)), limit_(limit), use_proxy_(use_proxy) {}
  common::HttpHandle handle_;
  std::chrono::milliseconds limit_;
  bool use_proxy_;
};

// "构建 HTTP client 失败: {}" when the client cannot be made.
Result<ReportHttpClient> build_report_http_client(std::string_view url,
                                                  std::chrono::milliseconds limit);

// The flow API address under `api_base` (its trailing slashes removed).
std::string flow_api_url(std::string_view api_base, std::string_view path);

// The three headers of every platform request about a command.
std::map<std::string, std::string> platform_headers(WatchContext const& watch);

struct CommandReport {
  std::string session_id;  // the terminal session
  WatchContext watch;
  std::uint64_t elapsed_secs = 0;
  std::string status;  // "running", "waiting_input", "finished" or "killed"
};

// Starts a report task and returns at once; must be called from within the manager's runtime.
void report_command_state(std::shared_ptr<SessionManager> const& manager, WatchContext const& watch,
                          std::string session_id, std::string_view status);
// Starts a report task for a report already made.
void start_report(std::shared_ptr<SessionManager> const& manager, CommandReport report);

boost::asio::awaitable<void> report_command(std::shared_ptr<SessionManager> manager, CommandReport report);

}  // namespace norvel::terminal
