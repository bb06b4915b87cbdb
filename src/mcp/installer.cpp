#include "mcp/installer.hpp"

#include "common/fs_utils.hpp"
#include "downloader/downloader.hpp"
#include "mcp/publication.hpp"
#include "mcp/manager.hpp"
#include "mcp/process.hpp"
#include "mcp/services.hpp"
#include "mcp/store.hpp"
#include "skills/zip/mcp_zip.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <system_error>

namespace norvel::mcp {
namespace fs = std::filesystem;

bool InstallingMcps::try_insert(std::string const& name) {
  std::lock_guard lock(mutex_);
  return names_.insert(name).second;
}

void InstallingMcps::remove(std::string const& name) {
  std::lock_guard lock(mutex_);
  names_.erase(name);
}

bool InstallingMcps::contains(std::string const& name) const {
  std::lock_guard lock(mutex_);
  return names_.contains(name);
}

InstallingMcps& installing_mcps() {
  static InstallingMcps set;
  return set;
}

void emit_mcp_install_progress(std::string const& task_id, std::string const& name, std::string const& step,
                               std::string const& message, std::optional<std::uint64_t> pct, bool done, bool error,
                               bool pct_null) {
  nlohmann::json payload = {{"task_id", task_id}, {"name", name},  {"step", step},
                            {"message", message}, {"done", done}, {"error", error}};
  if (pct)
    payload["pct"] = *pct;
  else if (pct_null)
    payload["pct"] = nullptr;
  mcp_services().host->emit_to_all("mcp:install-progress", payload);
}

namespace {

void emit_without_pct(std::string const& task_id, std::string const& name, std::string const& step,
                      std::string const& message) {
  emit_mcp_install_progress(task_id, name, step, message, std::nullopt, false, false, false);
}

boost::asio::awaitable<Result<void>> place_and_register(McpInstallRequest const& request,
                                                        common::McpManifest const& manifest, std::string const& bytes) {
  auto const& name = manifest.name;
  auto const services = mcp_services();
  emit_without_pct(request.task_id, name, "extracting", "正在解压...");
  auto const dir = mcp_server_dir(name);
  if (!dir) co_return fail(std::string("无法确定 MCP 目录"));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*dir, ec))) {
    {
      // A running server of that name is killed before its files go.
      auto manager = co_await lock_mcp_manager();
      (void)unregister_server(*manager, name);
    }
    auto removed = co_await common::remove_dir_with_retries(*dir, services.timings.remove_retry_delay_ms,
                                                            services.timings.remove_retries);
    if (!removed) co_return fail("清理旧安装目录失败: {}", removed.error().message);
  }
  if (auto extracted = zip::extract_zip_to_dir(bytes, *dir); !extracted) co_return extracted.error();
  spdlog::info("[MCP-Install] 解压到: {}", dir->string());

  emit_without_pct(request.task_id, name, "registering", "正在注册...");
  auto registered = co_await register_and_start_mcp(name, manifest.display_name, manifest.launch, request.env_values,
                                                    request.task_id);
  if (!registered) co_return registered.error();
  publish_instances_delayed();
  spdlog::info("[MCP-Install] '{}' 安装完成", name);
  co_return ok();
}

}  // namespace

boost::asio::awaitable<void> install_from_url(McpInstallRequest request) {
  auto const services = mcp_services();
  auto const& task_id = request.task_id;
  spdlog::info("[MCP-Install] 开始安装: task_id={}, url={}", task_id, downloader::loggable_url(request.url));
  emit_mcp_install_progress(task_id, "", "downloading", "正在下载 0%", 0, false, false);

  auto on_progress = [task_id](std::uint64_t received, std::optional<std::uint64_t> total) {
    std::uint64_t pct = 0;
    if (total) pct = received * 99 / (*total == 0 ? 1 : *total);
    emit_mcp_install_progress(task_id, "", "downloading", fmt::format("正在下载 {}%", pct), pct, false, false);
  };
  auto bytes = co_await services.download(request.url, std::move(on_progress));
  if (!bytes) {
    emit_mcp_install_progress(task_id, "", "error", bytes.error().message, std::nullopt, true, true);
    co_return;
  }
  spdlog::info("[MCP-Install] 下载完成: {} bytes", bytes->size());

  auto manifest = zip::read_mcp_manifest_from_zip(*bytes);
  if (!manifest) {
    emit_mcp_install_progress(task_id, "", "error", manifest.error().message, std::nullopt, true, true);
    co_return;
  }
  auto const name = manifest->name;
  spdlog::info("[MCP-Install] manifest: name={}, command={}", name, manifest->launch.command);
  if (request.approve) {
    auto refused = co_await request.approve(*manifest);
    if (refused) {
      emit_mcp_install_progress(task_id, name, "error", *refused, std::nullopt, true, true);
      co_return;
    }
  }

  if (!installing_mcps().try_insert(name)) {
    emit_mcp_install_progress(task_id, name, "error", fmt::format("'{}' 正在安装中", name), std::nullopt, true, true);
    co_return;
  }
  auto outcome = co_await place_and_register(request, *manifest, *bytes);
  installing_mcps().remove(name);
  if (outcome)
    emit_mcp_install_progress(task_id, name, "done", "安装完成", std::nullopt, true, false);
  else
    emit_mcp_install_progress(task_id, name, "error", outcome.error().message, std::nullopt, true, true);
}

boost::asio::awaitable<Result<void>> register_and_start_mcp(std::string name, std::optional<std::string> display_name,
                                                            common::McpLaunch launch,
                                                            std::map<std::string, std::string> env_values,
                                                            std::optional<std::string> market_hash) {
  common::McpConfig config;
  config.name = name;
  config.display_name = std::move(display_name);
  config.launch = std::move(launch);
  config.env = std::move(env_values);
  config.auto_start = true;
  config.is_builtin = false;
  config.market_hash = std::move(market_hash);
  {
    auto manager = co_await lock_mcp_manager();
    (void)unregister_server(*manager, name);
    if (auto registered = register_server(*manager, config); !registered)
      co_return fail("注册失败: {}", registered.error().message);
  }
  auto saved = update_mcp_store([&](common::McpStore& store) {
    mcp_store_upsert(store, config);
    return true;
  });
  if (!saved) co_return fail("保存配置失败: {}", saved.error().message);

  auto manager = co_await lock_mcp_manager();
  auto started = co_await start_mcp(*manager, name);
  manager.unlock();
  if (started)
    spdlog::info("[MCP-Install] '{}' 启动成功", name);
  else
    spdlog::warn("[MCP-Install] '{}' 启动失败（status 已落盘）: {}", name, started.error().message);
  co_return ok();
}

boost::asio::awaitable<Result<void>> uninstall_mcp(std::string name) {
  auto const services = mcp_services();
  if (auto stored = mcp_store_get(load_mcp_store(), name); stored && stored->is_builtin)
    co_return fail("Cannot uninstall builtin MCP '{}'", name);
  {
    auto manager = co_await lock_mcp_manager();
    (void)unregister_server(*manager, name);
  }
  if (auto dir = mcp_server_dir(name)) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*dir, ec))) {
      auto removed = co_await common::remove_dir_with_retries(*dir, services.timings.remove_retry_delay_ms,
                                                              services.timings.remove_retries);
      if (removed)
        spdlog::info("[MCP-Install] 已删除目录: {}", dir->string());
      else
        spdlog::warn("[MCP-Install] 删除目录失败: {}", removed.error().message);
    }
  }
  auto saved = update_mcp_store([&](common::McpStore& store) {
    mcp_store_remove(store, name);
    return true;
  });
  if (!saved) co_return fail("保存配置失败: {}", saved.error().message);
  publish_instances_now();
  co_return ok();
}

}  // namespace norvel::mcp
