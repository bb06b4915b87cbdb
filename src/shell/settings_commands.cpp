#include "shell/settings_commands.hpp"

#include "common/config.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "nats/server_url.hpp"
#include "shell/logging/logging.hpp"

#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

namespace norvel::shell {
namespace fs = std::filesystem;

namespace {

common::OrderedJson present_or_null(std::optional<std::string> const& value) {
  if (!value || value->empty()) return nullptr;
  return *value;
}

Outcome set_endpoint(std::optional<std::string> common::AppConfig::*field, std::string_view url) {
  auto config = common::load_app_config();
  if (common::is_blank(url)) config.*field = std::nullopt;
  else config.*field = std::string(url);
  if (auto saved = common::save_app_config(config); !saved) return Outcome::app_error(AppError::io(saved.error()));
  return Outcome::success();
}

bool is_loopback_host(boost::urls::url_view const& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = url.host();
      std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
      return host == "localhost";
    }
    default: return false;
  }
}

// The bearer token goes to this address and the main page trusts messages from its origin, so
// only https qualifies, and plain http only where it cannot leave the machine.
bool is_trusted_api_base(std::string_view trimmed) {
  auto parsed = common::parse_uri(trimmed);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
  if (parsed->scheme_id() == boost::urls::scheme::https) return true;
  return parsed->scheme_id() == boost::urls::scheme::http && is_loopback_host(*parsed);
}

// The folder is created when its metadata cannot be read; the file manager's own failure is
// not the caller's concern.
Outcome open_folder(AppHandle const& app, fs::path const& folder, char const* create_failure) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) {
    fs::create_directories(folder, ec);
    if (ec) return Outcome::app_error(AppError::config(fmt::format("{}: {}", create_failure, os_error(ec).message)));
  }
  // Nothing on the desktop may handle folders: the user is told rather than left with a button
  // that does nothing.
  if (auto opened = app.opener().open_folder(folder, std::chrono::seconds(3)); !opened) {
    spdlog::warn("[Config] 无法打开文件夹 {}: {}", folder.string(), opened.error().message);
    return Outcome::app_error(AppError::config(fmt::format("没有可以打开此文件夹的程序: {}", folder.string())));
  }
  return Outcome::success();
}

}  // namespace

Outcome get_config_cmd() {
  auto config = common::load_app_config();
  common::OrderedJson view = common::OrderedJson::object();
  view["api_base_url"] = present_or_null(config.api_base_url);
  view["nats_url"] = present_or_null(config.nats_url);
  return Outcome::success(std::move(view));
}

Outcome set_nats_url_cmd(std::string_view url) {
  if (!common::is_blank(url)) {
    // One address or several separated by commas, each held to TLS off the machine.
    auto parsed = nats::parse_server_list(common::trim_unicode(url));
    if (!parsed ||
        !std::all_of(parsed->begin(), parsed->end(), [](auto const& u) { return nats::is_protected_transport(u); })) {
      return Outcome::app_error(
          AppError::config("NATS 地址必须使用 wss 或 tls（仅本机地址 127.0.0.1、::1、localhost 可用 ws 或 nats）"));
    }
  }
  return set_endpoint(&common::AppConfig::nats_url, url);
}

Outcome set_api_base_url_cmd(std::string_view url) {
  if (!common::is_blank(url) && !is_trusted_api_base(common::trim_unicode(url))) {
    return Outcome::app_error(
        AppError::config("API 地址必须使用 https（仅本机地址 127.0.0.1、::1、localhost 可用 http）"));
  }
  return set_endpoint(&common::AppConfig::api_base_url, url);
}

Outcome open_log_dir_cmd(AppHandle const& app) { return open_folder(app, logging::app_log_dir(), "创建日志目录失败"); }

Outcome open_config_dir_cmd(AppHandle const& app) {
  auto dir = common::config_dir();
  if (!dir) return Outcome::app_error(AppError::config("无法确定配置目录"));
  spdlog::debug("[Config] Opening config directory: {}", dir->string());
  return open_folder(app, *dir, "创建配置目录失败");
}

Outcome open_tool_failures_dir_cmd(AppHandle const& app) {
  auto dir = common::config_dir();
  if (!dir) return Outcome::app_error(AppError::config("无法确定配置目录"));
  return open_folder(app, *dir / "tool_failures", "创建目录失败");
}

}  // namespace norvel::shell
