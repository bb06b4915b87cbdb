#include "deep_link/actions/install_mcp.hpp"

#include "deep_link/detail/consent.hpp"
#include "deep_link/detail/link.hpp"
#include "deep_link/detail/main_window.hpp"
#include "deep_link/detail/package_address.hpp"
#include "mcp/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>

namespace norvel::deeplink {
namespace {

using Kind = DeepLinkError::Kind;
namespace fs = std::filesystem;

// A JSON object of texts; anything else gives no variables at all.
std::map<std::string, std::string> env_of(std::map<std::string, std::string> const& params) {
  auto found = params.find("env_vars");
  if (found == params.end()) return {};
  auto parsed = nlohmann::json::parse(found->second, nullptr, false);
  if (!parsed.is_object()) return {};
  std::map<std::string, std::string> env;
  for (auto const& [key, value] : parsed.items()) {
    if (!value.is_string()) return {};
    env.emplace(key, value.get<std::string>());
  }
  return env;
}

// The name becomes a folder under the MCP folder, so it must not reach out of it.
bool plain_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Registers and starts a server whose folder is present already; the failure's text.
boost::asio::awaitable<std::optional<std::string>> install_local(std::string name, std::string request,
                                                                 DeepLinkServices services,
                                                                 std::shared_ptr<DeepLinkHost> host) {
  if (!plain_folder_name(name)) co_return fmt::format("MCP 名称不是单一目录名: '{}'", name);
  auto const dir = mcp::mcp_server_dir(name);
  if (!dir) co_return std::string("无法确定 MCP 目录");
  std::error_code ec;
  if (!fs::exists(*dir, ec)) co_return fmt::format("MCP 目录不存在: {}", dir->string());
  auto manifest = mcp::read_mcp_manifest(*dir);
  if (!manifest) co_return "读取 mcp.json 失败: " + manifest.error().message;
  if (manifest->name != name)
    co_return fmt::format("mcp.json name '{}' 与目录名 '{}' 不一致", manifest->name, name);
  // A folder in the MCP folder may hold anything; what it would run is the user's to allow.
  auto const question = detail::launch_question(detail::consent_locale(), name, manifest->launch, {});
  auto const answer = co_await detail::ask(*host, "install-mcp", std::move(request), question);
  // A repeat of a link being asked about is that link: nothing more to do here.
  if (answer == LinkQuestions::Answer::merged || answer == LinkQuestions::Answer::dropped) co_return std::nullopt;
  if (answer != LinkQuestions::Answer::accepted) co_return std::string(declined_text);

  std::map<std::string, std::string> no_env;
  std::optional<std::string> no_market_hash;
  auto registering = services.register_and_start_mcp(std::move(*manifest), std::move(no_env), std::move(no_market_hash));
  Result<void> const registered = co_await std::move(registering);
  if (!registered) co_return registered.error().message;
  services.publish_instances();
  co_return std::nullopt;
}

// A free coroutine, so its frame owns what it needs while the installer awaits it.
// `asked` is the server the link named and the user agreed to download (empty when it named
// none and the question showed its market id): a package holding another one is refused.
boost::asio::awaitable<std::optional<std::string>> approve_launch(std::shared_ptr<DeepLinkHost> host,
                                                                  std::map<std::string, std::string> env,
                                                                  std::string locale, std::string asked,
                                                                  std::shared_ptr<std::atomic<bool>> declined,
                                                                  common::McpManifest manifest) {
  if (!asked.empty() && manifest.name != asked) co_return detail::name_mismatch_text(locale, "server", manifest.name, asked);
  auto const question = detail::launch_question(locale, manifest.name, manifest.launch, env);
  if (co_await detail::ask_again(*host, "install-mcp", question)) co_return std::nullopt;
  declined->store(true);
  co_return std::string(declined_text);
}

}  // namespace

boost::asio::awaitable<ActionResult> install_mcp_action(DeepLinkContext ctx) {
  auto const services = deep_link_services();
  // The user follows the installation in the MCP window; a page just created must subscribe to
  // the progress events before the first one goes out.
  auto turn = co_await detail::window_turn();
  auto opening = ctx.app->open_or_focus_window("mcp", "/mcp.html", "MCP 管理", 800, 600);
  Result<bool> const opened = co_await std::move(opening);
  turn.unlock();
  if (opened && *opened) {
    spdlog::info("[DeepLink:install-mcp] 新创建 MCP 窗口，等待前端 ready...");
    auto waiting = ctx.app->wait_for_window_ready("mcp:window-ready", services.timings.window_ready_seconds);
    co_await std::move(waiting);
  }

  auto const& params = ctx.params;
  if (auto const url = params.find("url"); url != params.end()) {
    auto const hash = params.find("hash");
    if (hash == params.end()) co_return deep_link_error(Kind::MissingParam, "hash");
    auto address = detail::package_address(url->second);
    if (!address) co_return deep_link_error(Kind::InvalidParam, address.error().message);
    spdlog::info("[DeepLink:install-mcp] market: hash={} url={}", detail::loggable_value(hash->second),
                 detail::loggable_link(address->url));
    // The link's signature proves only that it was made with a key every client holds, so the
    // user decides what gets downloaded and what runs.
    auto const locale = detail::consent_locale();
    auto const named = params.find("name");
    std::string const server = named != params.end() && !named->second.empty() ? named->second : hash->second;
    auto const download = detail::download_question(locale, server, address->origin);
    auto const answer = co_await detail::ask(*ctx.app, "install-mcp", detail::request_of(ctx), download);
    if (answer == LinkQuestions::Answer::merged || answer == LinkQuestions::Answer::dropped) co_return std::nullopt;
    if (answer != LinkQuestions::Answer::accepted)
      co_return deep_link_error(Kind::ExecutionFailed, std::string(declined_text));

    McpUrlInstall install;
    install.task_id = hash->second;
    install.url = address->url;
    install.env = env_of(params);
    // Shared with the installation's task, which asks once it has read the manifest.
    auto declined = std::make_shared<std::atomic<bool>>(false);
    std::string const asked = named != params.end() ? named->second : std::string();
    install.approve = [host = ctx.app, env = install.env, locale, asked, declined](common::McpManifest const& manifest) {
      return approve_launch(host, env, locale, asked, declined, manifest);
    };
    install.same_origin_redirects_only = true;
    auto installing = services.install_mcp_from_url(std::move(install));
    co_await std::move(installing);
    if (declined->load()) co_return deep_link_error(Kind::ExecutionFailed, std::string(declined_text));
    // The outcome reached the pages through the progress events.
    co_return std::nullopt;
  }

  auto const name = params.find("name");
  if (name == params.end()) co_return deep_link_error(Kind::MissingParam, "url|name");
  spdlog::info("[DeepLink:install-mcp] local: name={}", detail::loggable_value(name->second));
  auto installing = install_local(name->second, detail::request_of(ctx), services, ctx.app);
  auto const failure = co_await std::move(installing);
  if (failure) co_return deep_link_error(Kind::ExecutionFailed, *failure);
  co_return std::nullopt;
}

}  // namespace norvel::deeplink
