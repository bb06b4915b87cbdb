/*
 * Fetches the signed-in user's flow list over HTTP and turns the JSON array into FlowInfo values.
 * The checks run in a fixed order (user, configuration, client, transfer, status, body, array
 * shape), and the first that fails ends the coroutine with its own text. Only the transfer is
 * handed to run_blocking; the rest runs in the coroutine itself.
 */
#include "plugins/flows.hpp"

#include "common/json_binding.hpp"
#include "common/user_manager.hpp"
#include "common/utf8.hpp"
#include "plugins/detail/blocking.hpp"
#include "plugins/detail/http_client.hpp"
#include "plugins/detail/text.hpp"

#include <spdlog/spdlog.h>

namespace norvel::plugins {

void to_json(common::OrderedJson& j, FlowInfo const& v) {
  j = common::OrderedJson::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["description"] = common::optional_json(v.description);
  j["flow_type"] = v.flow_type;
}

namespace {

// A value of another type, such as a number or null, becomes empty text instead of the exception
// get<std::string>() would throw.
std::string string_or_empty(nlohmann::json const& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::vector<FlowInfo> flows_of(nlohmann::json const& list) {
  std::vector<FlowInfo> flows;
  for (auto const& element : list) {
    // Only the presence of the keys counts: {"id": 7, "name": "A"} is kept with an empty id, while
    // {"id": "x"} is skipped.
    if (!element.is_object() || !element.contains("id") || !element.contains("name")) continue;
    FlowInfo flow{string_or_empty(element["id"]), string_or_empty(element["name"]), std::nullopt,
                  "workflow"};
    // A null or non-string description stays nullopt, which remains distinct from an empty text.
    if (auto d = element.find("description"); d != element.end() && d->is_string())
      flow.description = d->get<std::string>();
    flows.push_back(std::move(flow));
  }
  return flows;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<FlowInfo>>> fetch_available_flows(
    std::function<common::AppConfig()> load_config) {
  auto user = co_await common::get_current_user_record();
  if (!user) {
    spdlog::warn("[PluginCommands] 获取Flow失败: 用户未登录");
    co_return fail("用户未登录");
  }
  auto const config = load_config();
  if (!config.api_base_url || config.api_base_url->empty()) {
    spdlog::warn("[PluginCommands] 获取Flow失败: 未配置API服务地址");
    co_return fail("未配置API服务地址，请先在设置中配置");
  }
  auto client = detail::HttpClient::create({});
  if (!client) co_return fail("创建HTTP客户端失败: {}", client.error().message);

  std::string const url = *config.api_base_url + "/flow-api/flows";
  std::string const shown_url = detail::loggable_url(url);
  spdlog::info("[PluginCommands] 获取Flow列表 - URL: {}, Method: {}", shown_url, "GET");
  detail::HttpRequest request{.method = "GET", .url = url, .headers = {}, .body = std::nullopt};
  if (user->token) request.headers.emplace_back("Authorization", "Bearer " + *user->token);

  // The lambda borrows client and request from this coroutine's frame, so both must outlive the
  // job.
  auto response = co_await detail::run_blocking(nullptr, [&] { return (*client)->send(request); });
  if (!response) {
    spdlog::warn("[PluginCommands] 获取Flow失败 - URL: {}, Method: {}, Error: {}", shown_url, "GET",
                 response.error().message);
    co_return fail("请求失败: {}", response.error().message);
  }
  if (response->status < 200 || response->status > 299) {
    // A body that could not be read must not hide the status: a 502 whose body broke off is still
    // reported as a 502, with empty text after it.
    std::string const body = response->body_error
                                 ? std::string()
                                 : detail::decode_body(response->body, response->content_type);
    std::string const status = detail::status_text(response->status);
    spdlog::warn("[PluginCommands] 获取Flow失败 - URL: {}, Method: {}, Status: {}, Body: {}",
                 shown_url, "GET", status, body);
    co_return fail("获取Flow列表失败: {} {}", status, body);
  }
  if (response->body_error) co_return fail("解析响应失败: {}", *response->body_error);
  auto parsed = common::read_json_text<nlohmann::json>(common::lossy_utf8(response->body));
  if (!parsed) co_return fail("解析响应失败: {}", parsed.error().message);
  // Iterating a JSON object walks its member values, so without this check an object would pass
  // through flows_of as a list, often an empty one, instead of an error.
  if (!parsed->is_array()) {
    spdlog::warn("[PluginCommands] 获取Flow失败: 响应不是数组结构, raw={}",
                 common::to_compact_text(*parsed));
    co_return fail("响应格式错误：期望数组");
  }
  auto flows = flows_of(*parsed);
  spdlog::info("[PluginCommands] 成功获取 {} 个Flow", flows.size());
  co_return flows;
}

// Passes the loader itself rather than its result, so the configuration is read only after a
// signed-in user has been found.
boost::asio::awaitable<Result<std::vector<FlowInfo>>> fetch_available_flows() {
  return fetch_available_flows(common::load_app_config);
}

}  // namespace norvel::plugins
