// Removing one skill's folder from inside the skills folder.
#include "skills/commands.hpp"

#include "common/fs_utils.hpp"
#include "platform/paths.hpp"
#include "skills/delivered_tree.hpp"
#include "skills/skills_dir.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>

namespace norvel::skills {

namespace fs = std::filesystem;

// Refuses before touching the disk unless the target exists and resolves to a place inside the
// skills folder. Only a completed removal goes on to drop the delivery note and publish the
// change.
boost::asio::awaitable<AppResult<void>> uninstall_skill_cmd(std::string name) {
  spdlog::info("[Skills] Uninstalling skill: {}", name);
  auto skills_dir = get_skills_dir();
  if (!skills_dir) co_return generic_error(fmt::format("获取 skills 目录失败: {}", skills_dir.error().message));
  // `name` may hold ".." or be an absolute path, which this operator lets replace the left side,
  // so the joined path proves nothing until it is resolved.
  fs::path const target = *skills_dir / name;
  std::error_code ec;
  if (!fs::exists(target, ec)) co_return generic_error(fmt::format("Skill '{}' 不存在", name));
  fs::path const root = fs::canonical(*skills_dir, ec);
  if (ec) co_return generic_error(fmt::format("路径解析失败: {}", os_error(ec).message));
  // Both sides are resolved, since a link in only one of them would spoil the comparison. "."
  // resolves to the root itself and is refused.
  fs::path const resolved = fs::canonical(target, ec);
  if (ec) co_return generic_error(fmt::format("路径解析失败: {}", os_error(ec).message));
  // Strictly below: the skills folder itself is not a skill.
  if (resolved == root || !platform::lexically_within(resolved, root)) co_return generic_error("非法路径：目标不在 skills 目录内");

  auto const services = skills_services();
  auto removed = co_await common::remove_dir_with_retries(target, services.timings.remove_retry_delay_ms,
                                                          services.timings.remove_retries);
  if (!removed) co_return generic_error(fmt::format("删除失败: {}", removed.error().message));
  // Comes after the removal, so a folder that could not be deleted keeps its note.
  forget_delivered(target);
  spdlog::info("[Skills] Skill '{}' uninstalled", name);
  co_await services.sync_instances();
  spdlog::info("[Skills] NATS sync triggered after uninstall");
  co_return AppResult<void>{};
}

}  // namespace norvel::skills
