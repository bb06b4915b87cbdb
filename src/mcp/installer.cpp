/*
 * Takes an MCP server from a URL to a running, stored entry, and takes it away again.
 * install_from_url runs run_install, which downloads the package to a staging folder, reads its
 * manifest, reserves the name and hands over to place_and_register; that one clears the old
 * folder, unpacks, and calls register_store_and_start for the manager, the store and the start.
 * Failures travel back as results and become one final event. The manager lock is taken in short
 * stretches and is not held while folders are removed or the store is written. The set of names
 * under way keeps two package installs of one name apart.
 */
#include "mcp/installer.hpp"

#include "common/config.hpp"
#include "common/fs_utils.hpp"
#include "downloader/downloader.hpp"
#include "extraction/staging.hpp"
#include "mcp/publication.hpp"
#include "mcp/manager.hpp"
#include "mcp/process.hpp"
#include "mcp/services.hpp"
#include "mcp/store.hpp"
#include "runtime/clock.hpp"
#include "skills/zip/mcp_zip.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <exception>
#include <system_error>

namespace norvel::mcp {
namespace fs = std::filesystem;

// The check and the insertion are one step under the mutex, so of two installs racing for a name
// exactly one gets true. Whoever gets true owes a remove().
bool InstallingMcps::try_insert(std::string const& name) {
  std::lock_guard lock(mutex_);
  return names_.insert(name).second;
}

// Does not know who inserted the name, so call it only after a try_insert that gave true. A name
// that is not there is ignored.
void InstallingMcps::remove(std::string const& name) {
  std::lock_guard lock(mutex_);
  names_.erase(name);
}

// A snapshot: the answer can be out of date as soon as the mutex is released. Admission is decided
// by try_insert, not by this.
bool InstallingMcps::contains(std::string const& name) const {
  std::lock_guard lock(mutex_);
  return names_.contains(name);
}

// One set for the whole process, built on the first call; the language makes that first call
// thread-safe.
InstallingMcps& installing_mcps() {
  static InstallingMcps set;
  return set;
}

// A done of true tells the pages that the task is over, so within an install only emit_final
// passes it.
void emit_mcp_install_progress(std::string const& task_id, std::string const& name, std::string const& step,
                               std::string const& message, std::optional<std::uint64_t> pct, bool done, bool error,
                               bool pct_null) {
  nlohmann::json payload = {{"task_id", task_id}, {"name", name},  {"step", step},
                            {"message", message}, {"done", done}, {"error", error}};
  // Three shapes: a pct of 42 gives "pct": 42, no pct with pct_null gives "pct": null, and no pct
  // without it gives no key at all.
  if (pct)
    payload["pct"] = *pct;
  else if (pct_null)
    payload["pct"] = nullptr;
  mcp_services().host->emit_to_all("mcp:install-progress", payload);
}

namespace {

// For the steps between the download and the end, which have no percentage: the key is left out,
// whereas the final events send it as null.
void emit_without_pct(std::string const& task_id, std::string const& name, std::string const& step,
                      std::string const& message) {
  emit_mcp_install_progress(task_id, name, step, message, std::nullopt, false, false, false);
}

// The caller must have the name in installing_mcps(), since this empties and refills the folder of
// that name. The references must outlive the whole coroutine, which holds as run_install awaits
// it.
boost::asio::awaitable<Result<InstallOutcome>> place_and_register(McpInstallRequest const& request,
                                                                  common::McpManifest const& manifest,
                                                                  fs::path const& package) {
  auto const& name = manifest.name;
  auto const services = mcp_services();
  emit_without_pct(request.task_id, name, "extracting", "正在解压...");
  auto const dir = mcp_server_dir(name);
  if (!dir) co_return fail(std::string("无法确定 MCP 目录"));
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // something to remove before unpacking.
  if (fs::exists(fs::symlink_status(*dir, ec))) {
    {
      // A running server of that name is killed before its files go.
      auto manager = co_await lock_mcp_manager();
      (void)unregister_server(*manager, name);
    }
    // The manager lock is released by now, so the waits between retries hold up nobody else. The
    // old process may still be ending, because release_child only posts its end when a runtime is
    // current.
    auto removed = co_await common::remove_dir_with_retries(*dir, services.timings.remove_retry_delay_ms,
                                                            services.timings.remove_retries);
    if (!removed) co_return fail("清理旧安装目录失败: {}", removed.error().message);
  }
  if (auto extracted = services.extract_package(package, *dir); !extracted) co_return extracted.error();
  spdlog::info("[MCP-Install] 解压到: {}", dir->string());

  emit_without_pct(request.task_id, name, "registering", "正在注册...");
  auto registered = co_await register_store_and_start(name, manifest.display_name, manifest.launch,
                                                      request.env_values, request.task_id);
  // Only a failed registration or save ends here. A failed start arrives as a value with
  // start_error set, so the instances are published in that case too.
  if (!registered) co_return registered.error();
  publish_instances_delayed();
  spdlog::info("[MCP-Install] '{}' 安装完成", name);
  co_return std::move(*registered);
}

// The install's last event: exactly one, with done true, whatever ended it.
void emit_final(std::string const& task_id, std::string const& name, Result<InstallOutcome> const& outcome) {
  // The name is empty when the install failed before its manifest was read; the pages then have
  // only the task id to go by.
  if (!outcome) {
    emit_mcp_install_progress(task_id, name, "error", outcome.error().message, std::nullopt, true, true);
    return;
  }
  if (outcome->start_error) {
    // Installed and stored, but not running: the page must not read this as a working server.
    emit_mcp_install_progress(task_id, name, "error", fmt::format("已安装，但启动失败: {}", *outcome->start_error),
                              std::nullopt, true, true);
    return;
  }
  emit_mcp_install_progress(task_id, name, "done", "安装完成", std::nullopt, true, false);
}

// Rethrows to get at the exception's type. The pointer must not be null, which holds for
// current_exception() inside a catch block.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (std::exception const& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

namespace {

// Download, manifest, guard, folder, extraction, registration, start. Sets `name` once the
// manifest is read and `guarded` while the name is in the set of installs under way.
boost::asio::awaitable<Result<InstallOutcome>> run_install(McpInstallRequest const& request, std::string& name,
                                                           bool& guarded) {
  auto const services = mcp_services();
  auto const& task_id = request.task_id;
  // One event for a higher percentage, and not within the interval of the last one: a large
  // download gives at most about a hundred, however many chunks it comes in, and the pages never
  // fall so far behind that they miss the last event. The percentage reached at the end of the
  // download is always told.
  struct Throttle {
    // The highest percentage told to the pages so far; an event needs a higher one.
    std::uint64_t shown = 0;
    // The last percentage worked out, told or not, so that the end of the download can make up for
    // one held back.
    std::uint64_t latest = 0;
    // When the last throttled event went out. It starts at the beginning of the install, so the
    // first one waits an interval as well.
    runtime::Clock::SteadyTime at;
  };
  // Shared, because on_progress is moved into the download while this coroutine still reads the
  // same counters afterwards.
  auto throttle = std::make_shared<Throttle>(Throttle{0, 0, services.clock->steady_now()});
  auto show = [task_id, throttle](std::uint64_t pct) {
    throttle->shown = pct;
    emit_mcp_install_progress(task_id, "", "downloading", fmt::format("正在下载 {}%", pct), pct, false, false);
  };
  auto on_progress = [throttle, show, clock = services.clock, interval = services.timings.progress_interval](
                         std::uint64_t received, std::optional<std::uint64_t> total) {
    std::uint64_t pct = 0;
    // Scaled to 99, so a complete download shows 99 and the install is not taken for finished: 50
    // of 200 bytes give 4950 / 200 = 24. A total of 0 is divided as 1. An unknown total leaves 0,
    // which is never above `shown`, so no event follows.
    if (total) pct = received * 99 / (*total == 0 ? 1 : *total);
    // Noted before the throttle can return, or the last percentage would be lost.
    throttle->latest = pct;
    auto const now = clock->steady_now();
    if (pct <= throttle->shown || now - throttle->at < interval) return;
    throttle->at = now;
    show(pct);
  };
  // The package goes to a file in a private folder of the MCP folder, on the file system it is
  // unpacked to, and is read from there; the folder goes when the install ends, however it ends.
  auto const config = common::config_dir();
  if (!config) co_return fail(std::string("无法确定 MCP 目录"));
  auto area = extraction::Staging::beside(*config / "mcps" / "download");
  if (!area) co_return fail("下载失败: 创建下载目录失败: {}", area.error().message);
  fs::path const package = area->path() / "package.zip";
  auto bytes = co_await services.download(request.url, std::move(on_progress), package,
                                          request.same_origin_redirects_only);
  if (!bytes) co_return bytes.error();
  // If 97 was shown and 99 came within the interval, `latest` is 99 and is told here.
  if (throttle->latest > throttle->shown) show(throttle->latest);
  spdlog::info("[MCP-Install] 下载完成: {} bytes", *bytes);

  auto manifest = zip::read_mcp_manifest_from_zip(extraction::ArchiveInput(package));
  if (!manifest) co_return manifest.error();
  // Set before the approval and the guard, so that a refusal's final event already carries the
  // name.
  name = manifest->name;
  spdlog::info("[MCP-Install] manifest: name={}, command={}", name, manifest->launch.command);
  // Asked before the name is reserved, so an answer that takes long does not block another install
  // of the same name.
  if (request.approve) {
    auto refused = co_await request.approve(*manifest);
    if (refused) co_return fail(*refused);
  }

  if (!installing_mcps().try_insert(name)) co_return fail("'{}' 正在安装中", name);
  // Written through the caller's reference, so the name is released even when an exception leaves
  // this coroutine. After a failed try_insert it stays false.
  guarded = true;
  // Awaited here rather than handed back, because `area` must keep the package file in place until
  // it is unpacked.
  co_return co_await place_and_register(request, *manifest, package);
}

}  // namespace

// Takes the request by value: the coroutines below hold references to it across their suspensions,
// and this frame keeps it alive.
boost::asio::awaitable<void> install_from_url(McpInstallRequest request) {
  auto const& task_id = request.task_id;
  spdlog::info("[MCP-Install] 开始安装: task_id={}, url={}", task_id, downloader::loggable_url(request.url));
  emit_mcp_install_progress(task_id, "", "downloading", "正在下载 0%", 0, false, false);

  std::string name;
  bool guarded = false;
  // Only a starting value; both the result and the catch block replace it before it is read.
  Result<InstallOutcome> outcome = fail(std::string());
  try {
    outcome = co_await run_install(request, name, guarded);
  } catch (...) {
    auto text = exception_text(std::current_exception());
    spdlog::error("[MCP-Install] 安装异常终止: task_id={}: {}", task_id, text);
    outcome = fail("安装失败: {}", text);
  }
  // The other install of the same name keeps its place in the set.
  if (guarded) installing_mcps().remove(name);
  // Comes after the name is released, so an install started in answer to this event is not turned
  // away as under way.
  emit_final(task_id, name, outcome);
}

boost::asio::awaitable<Result<InstallOutcome>> register_store_and_start(std::string name,
                                                                        std::optional<std::string> display_name,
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
    // register_server refuses a name that exists, so the old entry goes first; that there was none
    // is no error. Both happen under one lock, so nobody can put the name back in between.
    auto manager = co_await lock_mcp_manager();
    (void)unregister_server(*manager, name);
    if (auto registered = register_server(*manager, config); !registered)
      co_return fail("注册失败: {}", registered.error().message);
  }
  // The manager and the store get the same configuration. A failed registration never reaches this
  // point, so it leaves the store as it was.
  auto saved = update_mcp_store([&](common::McpStore& store) {
    mcp_store_upsert(store, config);
    return true;
  });
  if (!saved) co_return fail("保存配置失败: {}", saved.error().message);

  auto manager = co_await lock_mcp_manager();
  auto started = co_await start_mcp(manager, name);
  manager.unlock();
  InstallOutcome outcome;
  if (started) {
    spdlog::info("[MCP-Install] '{}' 启动成功", name);
  } else {
    spdlog::warn("[MCP-Install] '{}' 启动失败（status 已落盘）: {}", name, started.error().message);
    // A failed start becomes part of a successful outcome, since the entry is registered and
    // stored by now.
    outcome.start_error = started.error().message;
  }
  co_return outcome;
}

// Drops the outcome's start_error; a caller that must know whether the server runs uses
// register_store_and_start.
boost::asio::awaitable<Result<void>> register_and_start_mcp(std::string name, std::optional<std::string> display_name,
                                                            common::McpLaunch launch,
                                                            std::map<std::string, std::string> env_values,
                                                            std::optional<std::string> market_hash) {
  auto outcome = co_await register_store_and_start(std::move(name), std::move(display_name), std::move(launch),
                                                   std::move(env_values), std::move(market_hash));
  if (!outcome) co_return outcome.error();
  co_return ok();
}

boost::asio::awaitable<Result<void>> uninstall_mcp(std::string name) {
  auto const services = mcp_services();
  // Whether a server is built in is read from the store, not the manager. A name the store does
  // not hold passes this check.
  if (auto stored = mcp_store_get(load_mcp_store(), name); stored && stored->is_builtin)
    co_return fail("Cannot uninstall builtin MCP '{}'", name);
  {
    // The server leaves the manager before its files go, and the lock is released before the
    // folder is removed.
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
  // Runs even when the folder could not be determined or removed, so leftover files do not keep
  // the server configured.
  auto saved = update_mcp_store([&](common::McpStore& store) {
    mcp_store_remove(store, name);
    return true;
  });
  if (!saved) co_return fail("保存配置失败: {}", saved.error().message);
  publish_instances_now();
  co_return ok();
}

}  // namespace norvel::mcp
