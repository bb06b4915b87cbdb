#include "deep_link/detail/consent.hpp"

#include "common/i18n.hpp"
#include "common/url.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace norvel::deeplink::detail {
namespace {

bool english(std::string_view locale) { return locale == "en-US"; }

std::string joined(std::vector<std::string> const& items, std::string_view none) {
  if (items.empty()) return std::string(none);
  std::string out;
  for (auto const& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// Names only: the values may be secrets, and the user judges a server by what it is given.
std::string env_names(common::McpLaunch const& launch, std::map<std::string, std::string> const& env,
                      std::string_view none) {
  std::vector<std::string> names;
  for (auto const& [name, value] : launch.env) names.push_back(name);
  for (auto const& [name, value] : env) {
    if (!launch.env.contains(name)) names.push_back(name);
  }
  return joined(names, none);
}

std::string title(std::string_view locale) { return english(locale) ? "Confirm" : "确认操作"; }

}  // namespace

std::string consent_locale() { return common::get_initial_locale(); }

Question download_question(std::string_view locale, std::string_view server, std::string_view host) {
  if (english(locale)) {
    return {title(locale), fmt::format("A web link asks to install the MCP server \"{}\".\n\nDownloaded from: {}\n\n"
                                       "Its launch command is shown before anything is installed. Download it?",
                                       server, host)};
  }
  return {title(locale), fmt::format("一个网页链接请求安装 MCP 服务器“{}”。\n\n下载来源：{}\n\n"
                                     "安装前还会显示它的启动命令。是否下载？",
                                     server, host)};
}

Question launch_question(std::string_view locale, std::string_view server, common::McpLaunch const& launch,
                         std::map<std::string, std::string> const& env) {
  if (english(locale)) {
    return {title(locale),
            fmt::format("Install and start the MCP server \"{}\"?\n\nCommand: {}\nArguments: {}\n"
                        "Environment variables: {}\n\nIt will run on this computer with your rights.",
                        server, launch.command, joined(launch.args, "(none)"), env_names(launch, env, "(none)"))};
  }
  return {title(locale), fmt::format("是否安装并启动 MCP 服务器“{}”？\n\n启动命令：{}\n参数：{}\n环境变量：{}\n\n"
                                     "它将以你的权限在本机运行。",
                                     server, launch.command, joined(launch.args, "（无）"),
                                     env_names(launch, env, "（无）"))};
}

Question manage_question(std::string_view locale, ManageOp op, std::string_view server,
                         common::McpLaunch const* launch) {
  bool const en = english(locale);
  std::string what;
  switch (op) {
    case ManageOp::Start:
      what = en ? fmt::format("A web link asks to start the MCP server \"{}\".", server)
                : fmt::format("一个网页链接请求启动 MCP 服务器“{}”。", server);
      if (launch) {
        what += en ? fmt::format("\n\nCommand: {}\nArguments: {}", launch->command, joined(launch->args, "(none)"))
                   : fmt::format("\n\n启动命令：{}\n参数：{}", launch->command, joined(launch->args, "（无）"));
      }
      what += en ? "\n\nStart it?" : "\n\n是否启动？";
      break;
    case ManageOp::Stop:
      what = en ? fmt::format("A web link asks to stop the MCP server \"{}\".\n\nStop it?", server)
                : fmt::format("一个网页链接请求停止 MCP 服务器“{}”。\n\n是否停止？", server);
      break;
    case ManageOp::Uninstall:
      what = en ? fmt::format("A web link asks to uninstall the MCP server \"{}\": its folder and its configuration "
                              "will be deleted.\n\nUninstall it?",
                              server)
                : fmt::format("一个网页链接请求卸载 MCP 服务器“{}”，其目录和配置将被删除。\n\n是否卸载？", server);
      break;
  }
  return {title(locale), std::move(what)};
}

boost::asio::awaitable<bool> ask(DeepLinkHost& host, std::string_view action, Question question) {
  spdlog::info("[DeepLink:{}] 等待用户确认", action);
  bool const accepted = co_await host.confirm(std::move(question.title), std::move(question.message));
  if (accepted) {
    spdlog::info("[DeepLink:{}] 用户已确认", action);
  } else {
    spdlog::warn("[DeepLink:{}] 用户未同意，未执行", action);
  }
  co_return accepted;
}

std::optional<std::string> refuse_package_url(std::string_view url) {
  auto parsed = common::parse_absolute_uri(url);
  if (!parsed || parsed->host().empty()) return fmt::format("包地址无效: {}", host_of_url(url));
  auto const scheme = parsed->scheme();
  if (scheme == "https") return std::nullopt;
#ifdef NORVEL_TEST_HOOKS
  if (scheme == "http") {
    auto const host = parsed->host();
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return std::nullopt;
  }
#endif
  return fmt::format("包地址必须使用 https: {}", host_of_url(url));
}

std::string host_of_url(std::string_view url) {
  auto parsed = common::parse_absolute_uri(url);
  if (!parsed) return "?";
  std::string host(parsed->encoded_host());
  if (parsed->has_port()) host += ":" + std::string(parsed->port());
  return std::string(parsed->scheme()) + "://" + host;
}

}  // namespace norvel::deeplink::detail
