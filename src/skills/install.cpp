#include "skills/install.hpp"

#include "common/config.hpp"
#include "common/fs_utils.hpp"
#include "extraction/staging.hpp"
#include "platform/leftover_folders.hpp"
#include "platform/process_info.hpp"
#include "runtime/async_mutex.hpp"
#include "skills/delivered_tree.hpp"
#include "skills/detail/market.hpp"
#include "skills/skills_dir.hpp"
#include "skills/zip/skill_zip.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <set>
#include <vector>
#include <system_error>

namespace norvel::skills {

namespace fs = std::filesystem;

void to_json(common::OrderedJson& j, SkillInstallProgress const& v) {
  j = common::OrderedJson::object();
  j["task_id"] = v.task_id;
  j["name"] = v.name;
  j["step"] = v.step;
  j["message"] = v.message;
  j["pct"] = v.pct ? common::OrderedJson(*v.pct) : common::OrderedJson(nullptr);
  j["done"] = v.done;
  j["error"] = v.error;
}

void emit_skill_install_progress(SkillsHost& host, std::string const& task_id, std::string const& name,
                                 std::string const& step, std::string const& message,
                                 std::optional<std::uint64_t> pct, bool done, bool error) {
  SkillInstallProgress const progress{task_id, name, step, message, pct, done, error};
  host.emit_to_all(kInstallProgressEvent, common::OrderedJson(progress));
}

namespace {

struct NameSet {
  runtime::AsyncMutex mutex;
  std::set<std::string> names;
};

// INSTALLING_SKILL_NAMES: locked only for one test-and-insert or one removal.
NameSet& installing_skill_names() {
  static NameSet set;
  return set;
}

// One folder name, and one that reads as one plain line wherever it is listed or shown: not
// empty, "." or "..", without separators or a drive's colon, and valid UTF-8 of letters, marks,
// digits, punctuation, symbols and spaces only. Line breaks, other control and format characters
// (direction overrides among them), private-use and unassigned code points are refused.
bool is_single_folder_name(std::string const& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) return false;
  auto const* text = reinterpret_cast<std::uint8_t const*>(name.data());
  auto const length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(text, i, length, c);
    if (c < 0) return false;
    switch (u_charType(c)) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
      case U_PRIVATE_USE_CHAR:
      case U_SURROGATE:
      case U_UNASSIGNED:
        return false;
      default:
        break;
    }
  }
  return true;
}

std::uint64_t percent(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total) return 0;
  unsigned __int128 const scaled = static_cast<unsigned __int128>(received) * 99;
  unsigned __int128 const whole = *total == 0 ? 1 : *total;
  return static_cast<std::uint64_t>(scaled / whole);
}

// The installing step: the archive's files are unpacked beside the skill's folder and swapped
// into its place in one step only once complete, so a failure or a crash at any step leaves the
// installed skill as it was, or the new one whole. The outcome is a failure text or nothing.
boost::asio::awaitable<std::optional<std::string>> install_files(zip::ZipArchive const& archive,
                                                                 fs::path skills_dir, fs::path target,
                                                                 bool top_folder, bool only_as_delivered,
                                                                 std::string const& name) {
  std::error_code ec;
  auto const existing = fs::symlink_status(target, ec);
  bool const present = fs::exists(existing);
  bool const present_folder = fs::is_directory(existing);
  if (only_as_delivered && present_folder && !is_as_delivered(target)) co_return edited_skill_skipped_text(name);
  if (present) {
    spdlog::info("[Skills] Removing existing skill directory: {}", target.string());
    if (!present_folder) {
      // Not a skill's folder: it goes the way an old folder always went, and what cannot be
      // removed that way stops the install.
      auto const timings = skills_services().timings;
      auto removed =
          co_await common::remove_dir_with_retries(target, timings.remove_retry_delay_ms, timings.remove_retries);
      if (!removed) co_return fmt::format("删除旧版本失败: {}", removed.error().message);
    }
  }
  // With a top folder the entries all sit below the skill's own folder, and none may land beside
  // it, where another skill lives.
  auto staged = zip::stage_skill_zip(archive, top_folder ? skills_dir : target, target, skills_services().archive_limits);
  if (!staged) co_return staged.error().message();
  auto const delivered = tree_digest(staged->path());
  if (!delivered) spdlog::warn("[Skills] {} 的安装内容无法计算摘要，自动更新将跳过它: {}", name, delivered.error().message);
  // The edit may have come while the new version was unpacked.
  std::optional<std::string> old_delivered;
  if (present_folder) {
    bool const as_delivered = is_as_delivered(target);
    if (only_as_delivered && !as_delivered) co_return edited_skill_skipped_text(name);
    if (as_delivered) {
      if (auto digest = tree_digest(target)) old_delivered = *digest;
    }
  }
  // Both versions are noted before the swap, so a run that ends between the two still knows the
  // folder's content as delivered, whichever it is.
  if (delivered) {
    std::vector<std::string> both;
    if (old_delivered) both.push_back(*old_delivered);
    both.push_back(*delivered);
    if (auto noted = record_delivered(target, both); !noted)
      spdlog::warn("[Skills] 记录 {} 的安装内容失败: {}", name, noted.error().message);
  }
  if (auto replaced = staged->replace(target); !replaced)
    co_return fmt::format("删除旧版本失败: {}", replaced.error().message);
  if (delivered) {
    if (auto noted = record_delivered(target, {*delivered}); !noted)
      spdlog::warn("[Skills] 记录 {} 的安装内容失败: {}", name, noted.error().message);
  } else {
    forget_delivered(target);
  }
  co_return std::nullopt;
}

// What the steps have done so far, for the part that cleans up after a throw.
struct InstallState {
  std::optional<std::string> claimed_name;  // in INSTALLING_SKILL_NAMES
  std::string event_name;                   // what events carry once the name was taken
  bool final_sent = false;
};

boost::asio::awaitable<void> release_name(std::string const& name) {
  auto& installing = installing_skill_names();
  auto guard = co_await installing.mutex.lock();
  installing.names.erase(name);
}

boost::asio::awaitable<void> install_steps(std::shared_ptr<SkillsHost> host, std::string const& task_id,
                                           std::string const& url, bool only_as_delivered,
                                           LinkedInstall const& linked, InstallState& state) {
  auto emit = [&](std::string const& name, std::string const& step, std::string const& message,
                  std::optional<std::uint64_t> pct, bool done, bool error) {
    state.final_sent = state.final_sent || done;
    emit_skill_install_progress(*host, task_id, name, step, message, pct, done, error);
  };
  auto fail_event = [&](std::string const& name, std::string const& message) {
    emit(name, "error", message, std::nullopt, true, true);
  };

  auto skills_dir = get_skills_dir();
  if (!skills_dir) co_return fail_event("", fmt::format("获取 skills 目录失败: {}", skills_dir.error().message));
  std::error_code ec;
  fs::create_directories(*skills_dir, ec);
  if (ec) co_return fail_event("", fmt::format("创建 skills 目录失败: {}", os_error(ec).message));

  emit("", "downloading", "正在下载 0%", 0, false, false);
  auto const config = common::load_app_config();
  bool const with_credential = config.api_base_url && detail::same_origin(url, *config.api_base_url);
  DownloadProgress progress = [host, task_id](std::uint64_t received, std::optional<std::uint64_t> total) {
    std::uint64_t const pct = percent(received, total);
    emit_skill_install_progress(*host, task_id, "", "downloading", fmt::format("正在下载 {}%", pct), pct, false, false);
  };
  auto const services = skills_services();
  // The archive goes to a file in a private folder of the skills folder, on the file system the
  // skill is unpacked to, and is read from there; the folder goes when the install ends.
  std::optional<extraction::Staging> download_area;
  if (auto made = extraction::Staging::beside(*skills_dir / "download"); made) {
    download_area.emplace(std::move(*made));
  } else {
    co_return fail_event("", fmt::format("下载失败: 创建下载目录失败: {}", made.error().message));
  }
  fs::path const package = download_area->path() / "package.zip";
  auto downloaded = co_await services.download_with_progress(url, with_credential, std::move(progress), package,
                                                             linked.same_origin_redirects_only);
  if (!downloaded) co_return fail_event("", fmt::format("下载失败: {}", downloaded.error().message));

  emit("", "extracting", "正在解压...", std::nullopt, false, false);
  auto archive = zip::ZipArchive::open_file(package);
  if (!archive) co_return fail_event("", fmt::format("无效的 zip 文件: {}", archive.error().message));

  std::optional<std::string> const top = zip::zip_top_level_entries(*archive);
  std::string name;
  if (top) {
    name = *top;
  } else {
    auto found = zip::find_skill_name_in_zip(*archive);
    if (!found) co_return fail_event("", found.error().message());
    name = std::move(*found);
  }
  if (!is_single_folder_name(name)) co_return fail_event("", "非法路径：目标不在 skills 目录内");
  if (linked.approve) {
    if (auto refused = co_await linked.approve(name)) co_return fail_event("", *refused);
  }
  fs::path const target = *skills_dir / name;

  auto& installing = installing_skill_names();
  {
    auto guard = co_await installing.mutex.lock();
    if (!installing.names.insert(name).second) {
      guard.unlock();
      spdlog::info("[Skills] '{}' 正在安装中，跳过重复请求", name);
      co_return fail_event(name, fmt::format("'{}' 正在安装中", name));
    }
    state.claimed_name = name;
    state.event_name = name;
  }

  emit(name, "extracting", fmt::format("正在安装 {}...", name), std::nullopt, false, false);
  std::optional<std::string> const outcome =
      co_await install_files(*archive, *skills_dir, target, top.has_value(), only_as_delivered, name);
  download_area.reset();
  co_await release_name(name);
  state.claimed_name.reset();
  if (outcome) {
    if (*outcome == edited_skill_skipped_text(name)) spdlog::info("[Skills] 自动更新：{}", *outcome);
    co_return fail_event(name, *outcome);
  }

  spdlog::info("[Skills] Skill '{}' installed to {}", name, target.string());
  emit(name, "done", fmt::format("{} 安装完成", name), std::nullopt, true, false);
  co_await services.sync_instances();
  spdlog::info("[Skills] NATS sync triggered after install");
}

}  // namespace

std::string edited_skill_skipped_text(std::string const& name) {
  return fmt::format("{} 已在本地修改，自动更新已跳过，可在 Skills 窗口手动更新", name);
}

void sweep_skill_leftovers() {
  auto skills_dir = get_skills_dir();
  if (!skills_dir) return;
  std::error_code ec;
  if (!fs::is_directory(*skills_dir, ec)) return;
  auto swept = extraction::Staging::sweep_leftovers_in(*skills_dir);
  if (!swept) spdlog::warn("[Skills] 清理上次未完成的安装失败: {}", swept.error().message);
  // A skill's record of its delivered tree is written beside and renamed; a run killed in
  // between leaves the written sibling. Only the client's own hidden names, of a writer gone.
  auto records = platform::remove_leftover_files(*skills_dir, [](std::string_view name) {
    auto const writer = common::atomic_write_writer(name);
    return name.starts_with('.') && writer && !platform::process_exists(*writer);
  });
  if (!records) {
    spdlog::warn("[Skills] 清理上次未完成的安装失败: {}", records.error().message);
    return;
  }
  for (auto const& name : *records)
    spdlog::info("removed the unfinished work of an earlier run: {}", (*skills_dir / name).string());
}

boost::asio::awaitable<void> install_skill_from_url(std::shared_ptr<SkillsHost> host, std::string task_id,
                                                    std::string url, bool only_as_delivered, LinkedInstall linked) {
  InstallState state;
  std::optional<std::string> thrown;
  try {
    co_await install_steps(host, task_id, url, only_as_delivered, linked, state);
  } catch (std::exception const& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  if (!thrown) co_return;
  // A throw must not leave the name taken until restart, nor the page waiting for an end.
  spdlog::error("[Skills] install task {} failed: {}", task_id, *thrown);
  if (state.claimed_name) co_await release_name(*state.claimed_name);
  if (state.final_sent) co_return;
  try {
    emit_skill_install_progress(*host, task_id, state.event_name, "error", fmt::format("安装失败: {}", *thrown), std::nullopt,
                                true, true);
  } catch (std::exception const& e) {
    spdlog::error("[Skills] install task {}: final event not sent: {}", task_id, e.what());
  }
}

}  // namespace norvel::skills
