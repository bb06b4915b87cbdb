/*
 * Turns one batch of file paths into a single POST that starts a flow, and prints request and
 * answer as boxed console reports. run_flow_batch checks for paths, a base URL and a signed-in
 * owner with a token before it builds the request, then sends it on the blocking pool through the
 * client that create set up. A failed step ends the run with an error result, and nothing is tried
 * a second time. The client is shared between runs, while the texts, request and response belong
 * to one call.
 */
#include "plugins/file_monitor/executor.hpp"

#include "common/json_binding.hpp"
#include "common/json_writer.hpp"
#include "common/user_manager.hpp"
#include "common/utf8.hpp"
#include "plugins/detail/blocking.hpp"
#include "plugins/detail/http_client.hpp"
#include "plugins/detail/text.hpp"

#include <fmt/format.h>

namespace norvel::plugins {

namespace {

// The bar takes three bytes in UTF-8, so it is appended as a string 72 times; filling with a
// single char could not produce it.
std::string executor_rule(std::string_view corner) {
  std::string line(corner);
  for (int i = 0; i < 72; ++i) line += "═";
  return line;
}

// Each line goes out by its own call, so a text of several lines keeps the box edge on every one.
void print_boxed_lines(Console& console, std::string_view text) {
  for (auto line : detail::text_lines(text)) console.out(fmt::format("║   {}", line));
}

// Keys keep the order in which they are inserted. For /in/a.pdf the inputs are
// {"file_paths":["/in/a.pdf"],"input_value":""}; session_id and flow_data are sent as null, not
// left out.
common::OrderedJson flow_run_request(std::vector<std::string> const& paths) {
  common::OrderedJson inputs = common::OrderedJson::object();
  inputs["file_paths"] = paths;
  inputs["input_value"] = "";
  common::OrderedJson body = common::OrderedJson::object();
  body["inputs"] = std::move(inputs);
  body["session_id"] = nullptr;
  body["flow_data"] = nullptr;
  body["debug"] = false;
  body["is_training"] = false;
  return body;
}

// A JSON answer is shown indented; anything else as it came.
std::string displayable_body(std::string const& text) {
  auto parsed = common::read_json_text<nlohmann::json>(text);
  return parsed ? common::to_pretty_text(*parsed) : text;
}

}  // namespace

Result<std::string> plugins_api_base_url(MonitorEnvironment const& env) {
  auto const config = env.load_config();
  if (!config.api_base_url || config.api_base_url->empty())
    return fail("未配置API服务地址，请先在设置中配置");
  return *config.api_base_url;
}

// A client with the flow-run timeout is tried first, then one with default options. If both fail
// the executor is still made, with a null client, and a run that gets as far as sending ends in an
// error there.
std::shared_ptr<FlowExecutor> FlowExecutor::create(MonitorEnvironment env) {
  auto client = detail::HttpClient::create({.timeout = env.timing.flow_run_timeout});
  if (!client) client = detail::HttpClient::create({});
  return std::shared_ptr<FlowExecutor>(new FlowExecutor(env, client ? *client : nullptr));
}

FlowExecutor::FlowExecutor(MonitorEnvironment env, std::shared_ptr<detail::HttpClient> client)
    : env_(std::move(env)), client_(std::move(client)) {}

boost::asio::awaitable<Result<void>> FlowExecutor::run_flow_batch(
    common::MonitorConfig config, std::vector<std::filesystem::path> paths, std::string owner) {
  Console& console = *env_.console;
  console.out("");
  console.out(executor_rule("╔"));
  console.out("║ [Executor] 🔄 开始批量处理文件");
  console.out(executor_rule("╠"));
  console.out(fmt::format("║ 配置名称: {}", config.name));
  console.out(fmt::format("║ 文件数量: {}", paths.size()));
  console.out(fmt::format("║ Flow ID: {}", config.flow_id));
  console.out(fmt::format("║ Flow 类型: {}", config.flow_type));
  console.out(executor_rule("╚"));

  std::vector<std::string> texts;
  // A path may hold bytes that are not UTF-8, while JSON text has to be UTF-8, so the converted
  // texts serve both the console and the request.
  for (auto const& p : paths) texts.push_back(common::lossy_utf8(p.string()));
  if (texts.empty()) co_return fail("文件路径列表为空");
  for (auto const& t : texts) console.out(fmt::format("[Executor] 📄 路径: {}", t));
  console.out("[Executor] 🚀 执行 flow...");

  auto base = plugins_api_base_url(env_);
  if (!base) co_return base.error();
  // The paths are the owner's: they go out with the owner's own credential or not at all, never
  // with another user's after a change of user, nor without one after a sign-out.
  auto const user = co_await common::get_current_user_record();
  if (!user || user->user_id != owner || !user->token) {
    console.out("[Executor] ❌ 监控所属用户未登录，未发送");
    co_return fail("监控所属用户未登录，未发送");
  }
  std::string const url = *base + "/flow-api/flows/run/" + config.flow_id;
  auto const body = flow_run_request(texts);

  console.out("");
  console.out(executor_rule("╔"));
  console.out("║ [Executor] 🌐 Flow API 请求");
  console.out(executor_rule("╠"));
  console.out(fmt::format("║ URL: {}", detail::loggable_url(url)));
  console.out("║ Method: POST");
  // The box leaves out the Authorization header, so this report does not show the token.
  console.out("║ Content-Type: application/json");
  console.out("║ Payload:");
  print_boxed_lines(console, common::to_pretty_text(body));
  console.out(executor_rule("╚"));

  std::optional<std::string> const token = user->token;
  detail::HttpRequest request{
      .method = "POST", .url = url, .headers = {}, .body = common::to_compact_text(body)};
  request.headers.emplace_back("Content-Type", "application/json");
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);

  // The lambda borrows the client and the request by reference; the request lives in this
  // coroutine's frame, which stays until the await ends.
  auto response =
      co_await detail::run_blocking(env_.runtime, [&]() -> Result<detail::HttpResponse> {
        if (!client_) return fail("HTTP client unavailable");
        return client_->send(request);
      });
  // No answer at all, for instance because there is no client; an HTTP error status is handled
  // further down.
  if (!response) {
    console.out(fmt::format("[Executor] ❌ API请求失败: {}", response.error().message));
    co_return fail("API请求失败: {}", response.error().message);
  }

  std::string const status = detail::status_text(response->status);
  if (response->status >= 200 && response->status <= 299) {
    // A 2xx answer whose body could not be read still fails the batch.
    if (response->body_error) co_return fail("读取响应失败: {}", *response->body_error);
    std::string const text = detail::decode_body(response->body, response->content_type);
    console.out("");
    console.out(executor_rule("╔"));
    console.out("║ [Executor] ✅ Flow API 响应成功");
    console.out(executor_rule("╠"));
    console.out(fmt::format("║ 状态码: {}", status));
    console.out("║ 响应内容:");
    print_boxed_lines(console, displayable_body(text));
    console.out(executor_rule("╚"));
  } else {
    // Here an unreadable body becomes empty text, because the status alone is enough to report the
    // failure.
    std::string const text = response->body_error
                                 ? std::string()
                                 : detail::decode_body(response->body, response->content_type);
    console.out("");
    console.out(executor_rule("╔"));
    console.out("║ [Executor] ❌ Flow API 响应失败");
    console.out(executor_rule("╠"));
    console.out(fmt::format("║ 状态码: {}", status));
    console.out(fmt::format("║ 响应内容: {}", text));
    console.out(executor_rule("╚"));
    co_return fail("API调用失败，状态码: {}, 响应: {}", status, text);
  }

  console.out("");
  console.out(executor_rule("╔"));
  console.out("║ [Executor] ✅ 批量文件处理完成");
  console.out(fmt::format("║ 处理文件数: {}", texts.size()));
  console.out(executor_rule("╚"));
  co_return ok();
}

}  // namespace norvel::plugins
