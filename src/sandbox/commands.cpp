/*
 * Turns page requests into calls on the sandbox's tasks, store and flow registry, and their
 * results into JSON. Commands that start a grant or a flow clean-up answer without waiting for the
 * task; an "ace-started" event names it under `workdir`, the value the progress and cancel
 * commands take. The grant commands send that event only for InProgress, since a cache hit or a
 * completed task leaves nothing to follow. The application's own folders come from replaceable
 * functions in a mutex-guarded slot, which is the only state kept here.
 */
#include "sandbox/commands.hpp"

#include "common/config.hpp"
#include "common/utf8.hpp"
#include "runtime_manager/layout.hpp"
#include "sandbox/ace_store.hpp"
#include "sandbox/ace_tasks.hpp"
#include "sandbox/flow_grants.hpp"
#include "sandbox/flow_sandbox.hpp"
#include "sandbox/grants.hpp"
#include "sandbox/profiles.hpp"
#include "skills/skills_dir.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

namespace norvel::sandbox::commands {
namespace fs = std::filesystem;
using common::OrderedJson;
namespace {

struct SourcesSlot {
  std::mutex mutex;
  AppFolderSources sources;
};

SourcesSlot& sources_slot() {
  static SourcesSlot s;
  return s;
}

// Fills the gaps in a copy, so the slot keeps its empty members and the defaults are chosen anew
// each time. The lock is released before a caller runs any of the functions, so a slow source does
// not block set_app_folder_sources.
AppFolderSources sources() {
  std::lock_guard lock(sources_slot().mutex);
  AppFolderSources s = sources_slot().sources;
  if (!s.runtimes_dir) s.runtimes_dir = [] { return runtimes::runtimes_dir(); };
  if (!s.skills_dir) s.skills_dir = [] { return skills::get_skills_dir(); };
  if (!s.config_dir) s.config_dir = [] { return common::config_dir(); };
  return s;
}

// symlink_status looks at the link itself, so a link whose target is gone still counts as
// existing.
bool exists_at(fs::path const& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string status_word(AceSetup::Status s) {
  switch (s) {
    case AceSetup::Status::CacheHit:
      return "cache_hit";
    case AceSetup::Status::InProgress:
      return "in_progress";
    case AceSetup::Status::Completed:
      return "completed";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new status is not handled.
  return "completed";
}

OrderedJson flow_started_payload(std::string const& flow_id) {
  OrderedJson p = OrderedJson::object();
  p["flow_id"] = flow_id;
  // The page finds the task by this key, not by a folder: one flow task covers all of the flow's
  // folders.
  p["workdir"] = flow_task_key(flow_id);
  return p;
}

// The listings give each record as a free value, its members ordered by name.
template <class Entry>
OrderedJson listing(std::vector<std::pair<std::string, Entry>> const& pairs) {
  // Pairs in an array, not an object, keep the order in which the store gave them: [[key, entry],
  // [key, entry]].
  OrderedJson out = OrderedJson::array();
  for (auto const& [key, entry] : pairs) out.push_back(OrderedJson::array({key, OrderedJson(common::as_free_value(entry))}));
  return out;
}

}  // namespace

void set_app_folder_sources(AppFolderSources s) {
  std::lock_guard lock(sources_slot().mutex);
  sources_slot().sources = std::move(s);
}

// A source that fails or has no answer is left out just like a missing folder, so the list can be
// shorter than three or empty.
std::vector<fs::path> system_dirs() {
  auto const src = sources();
  std::vector<fs::path> out;
  if (auto r = src.runtimes_dir(); r && exists_at(*r)) out.push_back(*r);
  if (auto s = src.skills_dir(); s && exists_at(*s)) out.push_back(*s);
  if (auto c = src.config_dir(); c && exists_at(*c)) out.push_back(*c);
  return out;
}

CommandReply list_flow_aces() { return listing(collect_flow_aces()); }
CommandReply list_system_aces() { return listing(collect_system_aces()); }
CommandReply list_workdir_aces() { return listing(collect_workdir_aces()); }

// A path that is not valid UTF-8 is dropped, because a JSON string cannot carry it and writing the
// answer would fail.
CommandReply get_system_dirs() {
  OrderedJson out = OrderedJson::array();
  for (auto const& d : system_dirs())
    if (common::is_valid_utf8(d.string())) out.push_back(d.string());
  return out;
}

CommandReply setup_flow_aces(std::string const& flow_id, std::vector<nlohmann::json> const& folders) {
  std::vector<FolderAceConfig> wanted;
  // Items that yield no permission are dropped without an error. With three items and one
  // unusable, the request goes on with two.
  for (auto const& item : folders)
    if (auto cfg = folder_permission_mask(item)) wanted.push_back(std::move(*cfg));
  OrderedJson answer = OrderedJson::object();
  answer["flow_id"] = flow_id;
  // Returns before ensure_flow_aces, so an empty request neither narrows the flow's stored record
  // nor starts a task.
  if (wanted.empty()) {
    answer["status"] = "no_folders";
    return answer;
  }
  auto setup = ensure_flow_aces(flow_id, wanted);
  if (!setup) return fail("Failed to start flow ACE setup: {}", setup.error().display());
  if (setup->status == AceSetup::Status::InProgress) emit_sandbox_event("ace-started", flow_started_payload(flow_id));
  answer["status"] = status_word(setup->status);
  return answer;
}

// Only registers the folder for the flow; no access entry is granted here. The folder is created
// before the map changes, so a failed creation leaves an earlier registration of the flow in
// place.
CommandReply set_flow_sandbox(std::string const& flow_id, std::string const& work_dir) {
  return flow_sandbox_registry().with_lock([&](FlowSandboxRegistry::Map& map) -> CommandReply {
    if (!exists_at(work_dir)) {
      std::error_code ec;
      fs::create_directories(work_dir, ec);
      if (ec)
        return fail("设置沙箱失败: 沙箱初始化失败: 无法创建工作目录 {}: {}", work_dir, os_error(ec).message);
    }
    map.insert_or_assign(flow_id, workdir_permission(work_dir));
    OrderedJson answer = OrderedJson::object();
    answer["enabled"] = true;
    answer["flow_id"] = flow_id;
    answer["work_dir"] = work_dir;
    return answer;
  });
}

// Leaves the flow in the registry, so its sandbox stays set while the entries go;
// remove_flow_sandbox drops both.
CommandReply cleanup_flow_aces(std::string const& flow_id) {
  auto started = start_flow_cleanup(flow_id);
  if (!started) return started.error();
  emit_sandbox_event("ace-started", flow_started_payload(flow_id));
  return OrderedJson(fmt::format("flow {} 的 ACE 清理已启动", flow_id));
}

CommandReply remove_flow_sandbox(std::string const& flow_id) {
  auto started = start_flow_cleanup(flow_id);
  if (!started) return started.error();
  emit_sandbox_event("ace-started", flow_started_payload(flow_id));
  // Comes after the start succeeded: if the clean-up cannot be started, the flow stays registered
  // and the command can be repeated.
  flow_sandbox_registry().remove(flow_id);
  return OrderedJson(fmt::format("flow {} 的沙箱移除已启动", flow_id));
}

CommandReply setup_system_aces(std::vector<std::string> const& dirs) {
  std::vector<fs::path> folders(dirs.begin(), dirs.end());
  // An empty request means the application's own folders, not nothing to do.
  if (folders.empty()) folders = system_dirs();
  auto setup = ensure_system_aces(folders);
  if (!setup) return fail("Failed to start system ACE setup: {}", setup.error().display());
  if (setup->status == AceSetup::Status::InProgress) {
    OrderedJson payload = OrderedJson::object();
    payload["workdir"] = kSystemTaskKey;
    emit_sandbox_event("ace-started", std::move(payload));
  }
  OrderedJson answer = OrderedJson::object();
  answer["status"] = status_word(setup->status);
  return answer;
}

CommandReply setup_workdir_ace(std::string const& workdir) {
  // The profile comes first because its SID is what the entries are granted to.
  auto sid = ensure_profile(workdir_profile_name(workdir));
  if (!sid) return fail("Failed to ensure profile: {}", sid.error().display());
  auto setup = ensure_workdir_ace(workdir, *sid);
  if (!setup) return fail("Failed to start ACE setup: {}", setup.error().display());
  if (setup->status == AceSetup::Status::InProgress) {
    OrderedJson payload = OrderedJson::object();
    // The event and the answer carry the folder as the page wrote it, not its normalised key, so
    // the page can match them to its own request.
    payload["workdir"] = workdir;
    emit_sandbox_event("ace-started", std::move(payload));
  }
  OrderedJson answer = OrderedJson::object();
  answer["status"] = status_word(setup->status);
  answer["workdir"] = workdir;
  return answer;
}

CommandReply get_sandbox_status() {
  auto const flows = flow_sandbox_registry().list_work_dirs();
  // A plain nlohmann::json object sorts its members by name, while OrderedJson keeps insertion
  // order. Passing through it lists the flows by id whatever order the registry gives.
  nlohmann::json sorted = nlohmann::json::object();
  for (auto const& [id, dir] : flows) sorted[id] = dir.string();
  OrderedJson answer = OrderedJson::object();
  answer["flow_count"] = flows.size();
  answer["flows"] = OrderedJson(sorted);
  return answer;
}

CommandReply cleanup_all_system_aces() {
  auto n = clear_system_ace_caches();
  if (!n) return n.error();
  OrderedJson answer = OrderedJson::object();
  answer["cleaned_count"] = *n;
  answer["message"] = fmt::format("已清理 {} 个系统目录的 ACE 缓存", *n);
  return answer;
}

CommandReply cleanup_all_workdir_aces() {
  auto n = remove_all_workdir_aces();
  if (!n) return n.error();
  OrderedJson answer = OrderedJson::object();
  answer["cleaned_count"] = *n;
  answer["message"] = fmt::format("已清理 {} 个工作目录的沙箱权限", *n);
  return answer;
}

CommandReply get_workdir_ace_progress(std::string const& workdir) {
  // The raw text goes first because flow and system task keys are not paths. Only then is it
  // resolved as a folder, so "/a/../b" can find a task kept under "/b".
  auto entry = get_progress_entry(workdir);
  if (!entry) entry = get_progress_entry(normalize_dir_key(workdir));
  if (!entry) return fail("No active task");
  return OrderedJson(*entry);
}

CommandReply cleanup_system_ace_manual(std::string const& dir_key) {
  if (auto r = remove_system_ace_cache(dir_key); !r) return r.error();
  return OrderedJson("Cleared successfully");
}

// Describes the application folders for display. The three rights are fixed per row and not read
// from the disk. Unlike system_dirs, a folder that does not exist yet is still listed, with
// `exists` false; only a source without a path is left out.
CommandReply get_default_security_dirs() {
  struct Row {
    std::optional<fs::path> path;
    char const* label;
    char const* description;
    bool read, write, execute;
  };
  auto const src = sources();
  auto as_optional = [](Result<fs::path> r) { return r ? std::optional<fs::path>(*r) : std::nullopt; };
  std::vector<Row> const rows{
      {as_optional(src.runtimes_dir()), "运行时环境", "Python / uv / Node.js 运行时，AI 工具执行必须", true, false, true},
      {as_optional(src.skills_dir()), "Skills 目录", "内置 Skill 脚本，AI 调用工具时需要读取和执行", true, false, true},
      {src.config_dir(), "应用数据目录", "MCP 包、命令输出文件、临时脚本等，沙箱进程需要读写", true, true, true},
  };
  OrderedJson out = OrderedJson::array();
  for (auto const& row : rows) {
    if (!row.path) continue;
    OrderedJson d = OrderedJson::object();
    // An undecodable path is shown in altered form here instead of being dropped, so this text is
    // for display and may not name the real folder.
    d["path"] = common::lossy_utf8(row.path->string());
    d["label"] = row.label;
    d["description"] = row.description;
    d["read"] = row.read;
    d["write"] = row.write;
    d["execute"] = row.execute;
    d["exists"] = exists_at(*row.path);
    out.push_back(std::move(d));
  }
  return out;
}

CommandReply cleanup_workdir_ace_manual(std::string const& workdir) {
  if (auto r = cleanup_workdir_ace(workdir); !r) return r.error();
  return OrderedJson("Cleaned successfully");
}

CommandReply start_ace_progress_emitter() {
  // The qualifier is needed: the plain name would find this command itself and recurse without
  // end. Each call adds another emitter thread, so a second one would double the events.
  if (auto r = sandbox::start_ace_progress_emitter(); !r)
    return fail("Failed to start progress emitter: {}", r.error().message);
  return OrderedJson(nullptr);
}

// The bool is the answer itself, so false reaches the page as a normal reply and not as a failure.
CommandReply cancel_ace_task(std::string const& workdir) { return OrderedJson(sandbox::cancel_ace_task(workdir)); }

}  // namespace norvel::sandbox::commands
