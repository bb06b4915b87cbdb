// The skills page's commands and the background update schedule, for the shell to register.
#pragma once

#include "common/json_writer.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "skills/app_result.hpp"
#include "skills/local_skills.hpp"
#include "skills/services.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvel::skills {

// What a skills-window install needs to go on after the command has answered.
struct InstallTaskInput {
  std::shared_ptr<SkillsHost> host;
  std::string hash;
  std::string url;
  bool window_created = false;
};

// Refuses at once what can be refused (no API base, that version installed, that hash being
// installed), brings up the skills window unless `open_window` is false, starts the install as
// a detached task and answers before any byte is downloaded.
boost::asio::awaitable<AppResult<void>> install_skill_cmd(std::shared_ptr<SkillsHost> host, std::string hash,
                                                          std::optional<bool> open_window);
// The detached part: waits for a newly created window's page, installs, releases the hash.
boost::asio::awaitable<void> run_skill_install_task(InstallTaskInput input);

// Removes a skill's folder from inside the skills folder and publishes the change.
boost::asio::awaitable<AppResult<void>> uninstall_skill_cmd(std::string name);

// Packs a local skill and sends it to the market; the market's JSON answer as it came.
boost::asio::awaitable<AppResult<common::OrderedJson>> upload_skill_cmd(std::string name);

// Skill name -> market id of each local skill whose non-empty hash differs from the market's.
// Fails only when no HTTP client can be made; every other failure is logged and answers empty.
boost::asio::awaitable<AppResult<std::map<std::string, std::string>>> check_skill_updates(
    std::vector<std::string> names);
boost::asio::awaitable<AppResult<common::OrderedJson>> check_skill_updates_cmd(std::vector<std::string> names);

// One automatic cycle: check every local skill and install each due update, one after another.
boost::asio::awaitable<void> auto_update_skills(std::shared_ptr<SkillsHost> host);
// The schedule: a cycle after the first delay, then one on every period after the first
// cycle's end; missed instants are skipped, not made up. Never returns.
boost::asio::awaitable<void> skill_auto_update_loop(std::shared_ptr<SkillsHost> host, runtime::Clock& clock);
// Starts the schedule as a task of `rt` that nothing awaits.
void start_skill_auto_update(runtime::Runtime& rt, std::shared_ptr<SkillsHost> host,
                             runtime::Clock& clock = runtime::system_clock());

}  // namespace norvel::skills
