/*
 * Keeps one process-wide set of services behind a mutex and hands out copies, so callers use them
 * without holding the lock. Gaps are filled with defaults both when a set is stored and when a
 * full copy is read, so reading works even if nothing was ever stored.
 */
#include "mcp/services.hpp"

#include "downloader/downloader.hpp"
#include "platform/process_info.hpp"
#include "runtime_manager/detector.hpp"
#include "skills/zip/mcp_zip.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace norvel::mcp {
namespace {

class UnwiredHost final : public McpHost {
 public:
  void emit_to_all(std::string const& event, nlohmann::json const&) override {
    spdlog::debug("[MCP] no pages are wired; event '{}' not delivered", event);
  }
  Result<bool> open_or_focus_window(std::string const&, std::string const&, std::string const&, double,
                                    double) override {
    return fail(std::string("not implemented: no desktop shell is wired"));
  }
  // Finishes at once whatever the limit, since this host opens no window to wait for.
  boost::asio::awaitable<void> wait_for_window_ready(std::string, std::uint64_t) override { co_return; }
};

boost::asio::awaitable<void> unwired_sync() {
  spdlog::info("[MCP] instance publication is not wired; skipped");
  co_return;
}

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}

// The reference is to the shared instance: hold services_mutex for as long as it is used.
McpServices& current() {
  static McpServices s;
  return s;
}

void fill_defaults(McpServices& s) {
  if (!s.host) s.host = std::make_shared<UnwiredHost>();
  if (!s.sync_instances) s.sync_instances = &unwired_sync;
  if (!s.download) {
    // The limit is captured by value: if download_limit is 5,000 ms here, changing the timings of
    // a returned copy later leaves its default download at 5,000 ms.
    auto limit = s.timings.download_limit;
    s.download = [limit](std::string url, DownloadProgress progress, std::filesystem::path file,
                         bool same_origin_redirects_only) {
      auto limits = downloader::code_download_limits(limit);
      limits.same_origin_redirects_only = same_origin_redirects_only;
      return downloader::download_to_file(std::move(url), true, std::move(progress), std::move(file), limits);
    };
  }
  if (!s.resolve_command) s.resolve_command = &runtimes::resolve_command_path;
  if (!s.current_exe) s.current_exe = &platform::current_exe_path;
  if (!s.extract_package)
    s.extract_package = [](std::filesystem::path const& package, std::filesystem::path const& dir) {
      return zip::extract_zip_to_dir(extraction::ArchiveInput(package), dir);
    };
  if (!s.runtime_path_entries) s.runtime_path_entries = [] { return runtimes::runtime_path_entries(); };
  // The clock is a bare pointer, so one passed in must outlive every copy handed out.
  if (s.clock == nullptr) s.clock = &runtime::system_clock();
}

}  // namespace

void set_mcp_services(McpServices services) {
  fill_defaults(services);
  std::lock_guard lock(services_mutex());
  current() = std::move(services);
}

McpServices mcp_services() {
  std::lock_guard lock(services_mutex());
  fill_defaults(current());
  return current();
}

McpTiming mcp_timing() {
  std::lock_guard lock(services_mutex());
  auto& s = current();
  // The defaults are not filled on this path, so an unset clock is replaced in the result alone
  // and nothing is stored.
  return McpTiming{s.clock != nullptr ? s.clock : &runtime::system_clock(), s.timings};
}

std::string_view dev_project_dir_name() { return NORVEL_DEV_PROJECT_DIR_NAME; }

}  // namespace norvel::mcp
