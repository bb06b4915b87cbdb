// The install command of the skills page and its detached task.
#include "skills/commands.hpp"

#include "runtime/async_mutex.hpp"
#include "skills/detail/detached.hpp"
#include "skills/detail/market.hpp"
#include "skills/install.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <set>

namespace norvel::skills {

namespace {

struct HashSet {
  runtime::AsyncMutex mutex;
  std::set<std::string> hashes;
};

// INSTALLING_SKILL_HASHES: a hash is in it from acceptance until its install has returned.
HashSet& installing_skill_hashes() {
  static HashSet set;
  return set;
}

constexpr char const* kReadyEvent = "skill:window-ready";

}  // namespace

boost::asio::awaitable<AppResult<void>> install_skill_cmd(std::shared_ptr<SkillsHost> host, std::string hash,
                                                          std::optional<bool> open_window) {
  auto base = detail::market_base();
  if (!base) co_return generic_error(std::string(detail::kNoApiBase));
  std::string url = fmt::format("{}/market-api/skills/{}/download", *base, detail::path_segment(hash));
  spdlog::info("[Skills] Installing skill: hash={}, url={}", hash, url);

  if (auto installed = find_installed_skill_by_hash(hash)) {
    co_return generic_error(fmt::format("[ALREADY_INSTALLED] '{}' 已安装，无需重复安装", *installed));
  }
  auto& installing = installing_skill_hashes();
  {
    auto guard = co_await installing.mutex.lock();
    if (!installing.hashes.insert(hash).second) co_return generic_error("[INSTALLING] 正在安装中，请勿重复触发");
  }

  bool window_created = false;
  if (open_window.value_or(true)) {
    auto opened = host->open_or_focus_window("skills", "/skills.html", "Skills 管理", 700, 550);
    window_created = opened && *opened;
  }
  InstallTaskInput input{std::move(host), std::move(hash), std::move(url), window_created};
  detail::spawn_detached(co_await boost::asio::this_coro::executor, "skill install",
                         run_skill_install_task(std::move(input)));
  co_return AppResult<void>{};
}

boost::asio::awaitable<void> run_skill_install_task(InstallTaskInput input) {
  // Whatever ends the install, the hash is released: a hash left behind refuses that version
  // until the program restarts.
  try {
    if (input.window_created) {
      spdlog::info("[Skills] 新创建 Skills 窗口，等待前端 ready...");
      try {
        co_await input.host->wait_for_window_ready(kReadyEvent, skills_services().timings.window_ready_seconds);
      } catch (std::exception const& e) {
        // The install goes on as after a ready event that never came.
        spdlog::warn("[Skills] 等待 Skills 窗口失败: {}", e.what());
      }
    }
    co_await install_skill_from_url(input.host, input.hash, input.url);
  } catch (std::exception const& e) {
    spdlog::error("[Skills] install task {} failed: {}", input.hash, e.what());
  } catch (...) {
    spdlog::error("[Skills] install task {} failed", input.hash);
  }
  auto& installing = installing_skill_hashes();
  auto guard = co_await installing.mutex.lock();
  installing.hashes.erase(input.hash);
}

}  // namespace norvel::skills
