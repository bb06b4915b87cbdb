/*
 * Tells the platform how a watched command is doing and kills the terminal session when the answer
 * orders it. Each report runs as a task of its own on the manager's runtime: report_command builds
 * the URL, headers and JSON there, then gives a self-contained job to the blocking pool, because
 * the HTTP exchange holds its thread until it ends. The job opens a new client, posts once and
 * reduces the answer to a yes or no on the kill. A failure at any step of the job becomes one
 * warning in the log and is not retried here.
 */
#include "ht_integration/command_reporter.hpp"

#include "runtime/task.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace norvel::terminal {

namespace {

bool is_loopback_host(std::string host) {
  boost::algorithm::to_lower(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Gives no host when curl cannot parse the URL, which includes a URL without a scheme, since no
// flag lets curl guess one.
std::optional<std::string> url_host(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    // curl allocates the host string for the caller, so it is copied into `out` before curl_free
    // releases it.
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
      out = host;
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// A code Beast does not know still gives readable text: 299 becomes "299 <unknown status code>".
std::string ReportHttpClient::Response::status_text() const {
  auto const code = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  std::string_view reason = code == boost::beast::http::status::unknown
                                ? std::string_view("<unknown status code>")
                                : std::string_view(boost::beast::http::obsolete_reason(code));
  return fmt::format("{} {}", status, reason);
}

// The proxy choice is fixed here from `url`, while post takes a URL of its own, so both must be
// given the same address. A URL whose host cannot be read counts as not loopback and leaves the
// proxy on.
Result<ReportHttpClient> build_report_http_client(std::string_view url, std::chrono::milliseconds limit) {
  auto handle = common::HttpHandle::create();
  if (!handle) return fail("构建 HTTP client 失败: {}", handle.error().message);
  auto const host = url_host(url);
  return ReportHttpClient(std::move(*handle), limit, !(host && is_loopback_host(*host)));
}

// Any HTTP status is a success at this level, 404 and 500 included; the caller must check the
// range itself.
Result<ReportHttpClient::Response> ReportHttpClient::post(std::string const& url,
                                                          std::map<std::string, std::string> const& headers,
                                                          std::string const& body) {
  common::HttpExchange exchange;
  exchange.method = "POST";
  exchange.url = url;
  exchange.body = body;
  exchange.time_limit = limit_;
  if (!use_proxy_) exchange.proxy.kind = common::ProxyChoice::Kind::direct;
  for (auto const& [name, value] : headers) exchange.header_lines.push_back(name + ": " + value);
  Response response;
  // The answer is a small object, or a failure's text: past 64 KiB it is neither.
  constexpr std::size_t kAnswerLimit = 64u << 10;
  bool too_long = false;
  // The collector writes to `response.body` and `too_long` by reference; both are locals that
  // outlive the exchange below.
  exchange.on_body = common::collect_body_within(response.body, kAnswerLimit, too_long);
  auto outcome = common::perform_http_exchange(handle_, exchange);
  // Checked ahead of the transport error, so an oversized answer is reported as such whatever the
  // exchange says about its end.
  if (too_long) return fail("请求失败: {}", common::body_too_long_text(kAnswerLimit));
  if (outcome.error) return fail("请求失败: {}", *outcome.error);
  response.status = outcome.status;
  return response;
}

std::string flow_api_url(std::string_view api_base, std::string_view path) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  return fmt::format("{}{}", api_base, path);
}

std::map<std::string, std::string> platform_headers(WatchContext const& watch) {
  return {{"Authorization", "Bearer " + watch.auth_token},
          {"X-User-Id", watch.user_id},
          {"Content-Type", "application/json"}};
}

void report_command_state(std::shared_ptr<SessionManager> const& manager, WatchContext const& watch,
                          std::string session_id, std::string_view status) {
  // Cut to whole seconds, so 1999 ms counts as 1. A negative span is raised to 0 below, because
  // its cast to unsigned would give a huge number.
  auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(
      manager->clock().steady_now() - watch.started_at);
  start_report(manager, CommandReport{std::move(session_id), watch,
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                                      std::string(status)});
}

// The task's handle is dropped, so the caller never learns whether the report arrived.
void start_report(std::shared_ptr<SessionManager> const& manager, CommandReport report) {
  auto& rt = manager->runtime();
  (void)runtime::spawn(rt, "report_command", report_command(manager, std::move(report)));
}

// Both parameters are taken by value: they live in the coroutine's frame and stay valid while it
// is suspended on the blocking pool.
boost::asio::awaitable<void> report_command(std::shared_ptr<SessionManager> manager, CommandReport report) {
  std::string const url = flow_api_url(report.watch.api_base, "/flow-api/commands/report");
  // Two ids travel here: "ht_session_id" is the terminal session, "session_id" the flow session
  // that started the watch.
  nlohmann::json body = {{"command", report.watch.command},
                         {"elapsed_secs", report.elapsed_secs},
                         {"ht_session_id", report.session_id},
                         {"session_id", report.watch.flow_session_id},
                         {"status", report.status}};
  auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(manager->timing().http_limit);
  // Gives whether the answer orders the kill, or the failure text.
  auto headers = platform_headers(report.watch);
  // With the default handler, dump throws on text that is not UTF-8, which a command line may
  // hold; `replace` puts U+FFFD there instead.
  std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Everything is captured by value, so the job shares nothing with this coroutine while it runs
  // on another thread.
  auto job = [url, headers = std::move(headers), payload = std::move(payload), limit]() -> Result<bool> {
        auto client = build_report_http_client(url, limit);
        if (!client) return client.error();
        auto response = client->post(url, headers, payload);
        if (!response) return response.error();
        if (response->status < 200 || response->status > 299)
          return fail("HTTP {}: {}", response->status_text(), response->body);
        // Parsing without exceptions: an empty or malformed body gives a discarded value, which is
        // no object and so means no kill.
        auto const answer = nlohmann::json::parse(response->body, nullptr, false);
        if (!answer.is_object() || answer.empty()) return false;
        auto const kill = answer.find("kill");
        // Only a JSON `true` counts; 1 or "true" leaves the session alive.
        return kill != answer.end() && kill->is_boolean() && kill->get<bool>();
      };
  Result<bool> outcome = co_await manager->runtime().blocking().run(std::move(job));
  if (!outcome) {
    spdlog::warn("[CMD_REPORT] 上报失败（服务端 90s 心跳判死兜底）: status={} session={} err={}", report.status,
                 report.session_id, outcome.error().message);
    co_return;
  }
  if (*outcome) {
    spdlog::info("[CMD_REPORT] 服务端指示收割（会话已停止）→ 本地硬杀: session={}", report.session_id);
    // The kill gets its own task, so this report ends without waiting for it. Manager and id go in
    // as parameters, not captures: parameters are kept in the coroutine's frame, while captures
    // would die with the temporary lambda.
    auto& rt = manager->runtime();
    (void)runtime::spawn(rt, "reporter_kill_task",
                         [](std::shared_ptr<SessionManager> m, std::string id) -> boost::asio::awaitable<void> {
                           (void)co_await m->kill_session(std::move(id));
                         }(manager, report.session_id));
  }
}

}  // namespace norvel::terminal
