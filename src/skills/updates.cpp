// Update checks against the market and the background schedule that installs due updates.
#include "skills/commands.hpp"

#include "common/records/skills.hpp"
#include "runtime/task.hpp"
#include "skills/delivered_tree.hpp"
#include "skills/detail/detached.hpp"
#include "skills/detail/http.hpp"
#include "skills/detail/market.hpp"
#include "skills/install.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace norvel::skills {

namespace {

// The folder of the local skill of that name as the listing gives it; a later one wins.
std::optional<std::filesystem::path> local_folder_of(std::string const& name) {
  // The listed path is that of SKILL.md, so its parent is the skill's folder. The match is on the
  // front matter's name, not on the folder's.
  std::optional<std::filesystem::path> folder;
  for (auto const& skill : scan_local_skills())
    if (skill.name == name) folder = std::filesystem::path(skill.path).parent_path();
  return folder;
}

}  // namespace

// Gives each due skill's name with the market id to install. Failing to build the HTTP client is
// the one failure returned as an error; the other request failures are logged and give an empty
// map, so an empty map does not prove that everything is current.
boost::asio::awaitable<AppResult<std::map<std::string, std::string>>> check_skill_updates(
    std::vector<std::string> names) {
  std::map<std::string, std::string> due;
  if (names.empty()) co_return due;
  auto base = detail::market_base();
  if (!base) co_return due;

  detail::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/market-api/skills/batch-by-names", *base);
  request.timeout = skills_services().timings.update_check_timeout;
  request.skip_error_body = true;
  // With the replace handler, invalid UTF-8 in a name becomes a replacement character; the default
  // handler would throw.
  request.body = nlohmann::json{{"names", names}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.headers = co_await detail::bearer_header();
  // Appended after the assignment above, which would otherwise overwrite it.
  request.headers.emplace_back("Content-Type", "application/json");

  auto answer = co_await detail::http_send_async(std::move(request));
  if (!answer) {
    if (answer.error().stage == detail::HttpFailure::Stage::Build) {
      co_return generic_error(fmt::format("HTTP client 构建失败: {}", answer.error().message));
    }
    spdlog::info("[Skills] check_updates 请求失败（静默降级）: {}", answer.error().message);
    co_return due;
  }
  if (answer->status < 200 || answer->status > 299) {
    spdlog::info("[Skills] check_updates 服务端返回 {}", detail::status_text(answer->status));
    co_return due;
  }
  if (answer->body_error) {
    spdlog::info("[Skills] check_updates 响应解析失败: {}", *answer->body_error);
    co_return due;
  }
  auto items = common::read_market_skill_items(answer->body);
  if (!items) {
    spdlog::info("[Skills] check_updates 响应解析失败: {}", items.error().message);
    co_return due;
  }

  // Scanned after the answer has arrived, so the comparison uses what is on disk now and not what
  // was there when the request was sent.
  std::map<std::string, std::string> local;
  for (auto const& skill : common::collect_skill_items(scan_local_skills())) local[skill.name] = skill.hash;
  for (auto const& item : *items) {
    auto const it = local.find(item.name);
    // The market id is compared with the local hash, and any difference counts, with no notion of
    // newer: local "a1" against id "b2" makes "b2" due. Names that are not installed and skills
    // without a hash are passed over.
    if (it == local.end() || it->second.empty() || it->second == item.id) continue;
    due[item.name] = item.id;
  }
  co_return due;
}

boost::asio::awaitable<AppResult<common::OrderedJson>> check_skill_updates_cmd(std::vector<std::string> names) {
  auto due = co_await check_skill_updates(std::move(names));
  if (!due) co_return due.error();
  common::OrderedJson out = common::OrderedJson::object();
  for (auto const& [name, id] : *due) out[name] = id;
  co_return out;
}

// Runs one cycle: list, ask the market, then install what is due. Each step that finds nothing to
// do ends the cycle quietly.
boost::asio::awaitable<void> auto_update_skills(std::shared_ptr<SkillsHost> host) {
  auto const skills = common::collect_skill_items(scan_local_skills());
  if (skills.empty()) co_return;
  std::vector<std::string> names;
  for (auto const& skill : skills) names.push_back(skill.name);

  auto due = co_await check_skill_updates(std::move(names));
  if (!due) {
    spdlog::info("[Skills] 自动更新检查失败（静默）: {}", due.error().message());
    co_return;
  }
  if (due->empty()) co_return;
  spdlog::info("[Skills] 自动更新：发现 {} 个待更新 skill", due->size());
  auto base = detail::market_base();
  if (!base) co_return;
  for (auto const& [name, id] : *due) {
    // A skill any of whose files differs from what the market delivered (a file edited, added or
    // removed) is left for the update button; the install checks the folder it would replace
    // again right before it does.
    auto const folder = local_folder_of(name);
    // The skill may have been removed since the check, so a missing folder is skipped like an
    // edited one.
    if (!folder || !is_as_delivered(*folder)) {
      spdlog::info("[Skills] 自动更新：{}", edited_skill_skipped_text(name));
      continue;
    }
    std::string url = fmt::format("{}/market-api/skills/{}/download", *base, detail::path_segment(id));
    spdlog::info("[Skills] 自动更新：{} → {}", name, id);
    // Awaited one at a time, so downloads do not run side by side. A failed install reports
    // through its own events and returns nothing, and the loop goes on to the next skill.
    co_await install_skill_from_url(host, id, std::move(url), true);
  }
}

namespace {

// One cycle that throws must not end the schedule.
boost::asio::awaitable<void> guarded_cycle(std::shared_ptr<SkillsHost> host) {
  try {
    co_await auto_update_skills(std::move(host));
  } catch (std::exception const& e) {
    spdlog::error("[Skills] 自动更新周期异常: {}", e.what());
  } catch (...) {
    spdlog::error("[Skills] 自动更新周期异常");
  }
}

}  // namespace

// `clock` is held by reference for as long as the loop runs, so it must outlive the task. The
// timings are read once here; services replaced later do not change the schedule.
boost::asio::awaitable<void> skill_auto_update_loop(std::shared_ptr<SkillsHost> host, runtime::Clock& clock) {
  auto const timings = skills_services().timings;
  co_await clock.sleep_for(timings.first_update_delay);
  co_await guarded_cycle(host);
  auto const period = std::chrono::duration_cast<runtime::Clock::Duration>(timings.update_period);
  runtime::Clock::SteadyTime next = clock.steady_now() + period;
  while (true) {
    co_await clock.sleep_until(next);
    // The grid runs on from the first cycle's end; instants that passed meanwhile are skipped.
    auto const now = clock.steady_now();
    // With a period of 6 h and a cycle that ran from 6 h to 20 h, the sleep until 12 h returns at
    // once and one late cycle runs. `next` becomes 18 h, still past, so (20 - 18) / 6 + 1 = 1 more
    // period gives 24 h. The period must not be zero, as it is the divisor.
    next += period;
    if (next <= now) next += period * ((now - next) / period + 1);
    co_await guarded_cycle(host);
  }
}

// The sweep runs before the task is spawned, so the first scan does not meet a half-finished
// install.
void start_skill_auto_update(runtime::Runtime& rt, std::shared_ptr<SkillsHost> host, runtime::Clock& clock) {
  sweep_skill_leftovers();
  spdlog::info("[Skills] 初始化 skill 自动更新（启动后 30s + 每 6h）");
  (void)runtime::spawn(rt, "skill auto update", skill_auto_update_loop(std::move(host), clock));
}

}  // namespace norvel::skills
