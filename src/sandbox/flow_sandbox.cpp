/*
 * Holds each flow's work folder and folder rights in memory, checks built-in tool calls against
 * them, and asks for folder grants before a call runs. There are two process-wide states, the
 * registry and the hooks, each behind its own mutex. An entry is stored whole, and the lookups at
 * the end read it while the registry lock is held. The per-call guard stays apart from the
 * registry: it takes its folders from the JSON passed with the call and goes through the installed
 * hooks.
 */
#include "sandbox/flow_sandbox.hpp"

#include "builtin_tools/path_constraints.hpp"
#include "common/json_binding.hpp"
#include "common/json_node.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>

namespace norvel::sandbox {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// Separate bits, so rights combine with OR: read and write together give 0xC0000000.
constexpr std::uint32_t kRead = 0x80000000u;
constexpr std::uint32_t kWrite = 0x40000000u;
constexpr std::uint32_t kExecute = 0x20000000u;

struct Hooks {
  std::mutex mutex;
  std::shared_ptr<FlowAceGrants> grants;
  SandboxEventSink sink;
};

Hooks& hooks() {
  // Never destroyed: detached grant threads may still use it while the process exits.
  static Hooks& h = *new Hooks();
  return h;
}

// Returns a copy, so the lock is free again before the grant work is called, and the object
// outlives that call even if another one is installed meanwhile.
std::shared_ptr<FlowAceGrants> current_grants() {
  std::lock_guard lock(hooks().mutex);
  return hooks().grants;
}

SandboxEventSink current_sink() {
  std::lock_guard lock(hooks().mutex);
  return hooks().sink;
}

// A member of another type counts as missing: "write": 1 or "write": "true" yields the fallback.
bool bool_member_or(json const& item, char const* key, bool fallback) {
  auto it = item.find(key);
  return it != item.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

// Folders are created with the registry lock held, so lookups of other flows wait for the disk
// too.
Result<void> FlowSandboxRegistry::ensure_entry(std::string const& flow_id, std::vector<FolderPermission> folders) {
  std::lock_guard lock(mutex_);
  return ensure_flow_sandbox_entry(map_, flow_id, std::move(folders));
}

void FlowSandboxRegistry::put(std::string const& flow_id, FlowSandboxEntry entry) {
  std::lock_guard lock(mutex_);
  map_.insert_or_assign(flow_id, std::move(entry));
}

void FlowSandboxRegistry::remove(std::string const& flow_id) {
  std::lock_guard lock(mutex_);
  map_.erase(flow_id);
}

std::vector<std::pair<std::string, fs::path>> FlowSandboxRegistry::list_work_dirs() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, fs::path>> out;
  for (auto const& [id, entry] : map_) out.emplace_back(id, entry.work_dir);
  return out;
}

FlowSandboxRegistry& flow_sandbox_registry() {
  // Left undestroyed like the hooks, so threads still running at exit can use it.
  static FlowSandboxRegistry& registry = *new FlowSandboxRegistry();
  return registry;
}

Result<void> ensure_flow_sandbox_entry(FlowSandboxRegistry::Map& locked_map, std::string const& flow_id,
                                       std::vector<FolderPermission> folders) {
  // Stopping at the first failure leaves the flow's earlier entry as it was, but folders already
  // created in this loop stay on disk.
  for (auto const& f : folders) {
    if (!f.is_workdir) continue;
    std::error_code ec;
    // Anything already there counts, a link included: nothing is created through it.
    if (fs::exists(fs::symlink_status(f.path, ec))) continue;
    fs::create_directories(f.path, ec);
    if (ec) {
      return fail(fmt::format("沙箱初始化失败: 无法创建工作目录 {}: {}", f.path, os_error(ec).message));
    }
  }
  // Replaces the earlier entry rather than merging: a folder missing from the new list is no
  // longer part of the flow.
  locked_map.insert_or_assign(flow_id, flow_sandbox_entry_from_folders(std::move(folders)));
  return ok();
}

FlowSandboxEntry flow_sandbox_entry_from_folders(std::vector<FolderPermission> folders) {
  FlowSandboxEntry entry;
  // Points into `folders`, so the path must be copied out before the list is moved into the entry
  // below. For a read-only A, a writable B and a work folder C, C is chosen; without C it is B,
  // and with A alone it is A. An empty list leaves work_dir empty.
  FolderPermission const* chosen = nullptr;
  for (auto const& f : folders)
    if (!chosen && f.is_workdir) chosen = &f;
  for (auto const& f : folders)
    if (!chosen && f.write) chosen = &f;
  if (!chosen && !folders.empty()) chosen = &folders.front();
  if (chosen) entry.work_dir = chosen->path;
  entry.folders = std::move(folders);
  return entry;
}

FlowSandboxEntry workdir_permission(fs::path const& work_dir) {
  // The one-item list makes lookup_flow_sandbox use the folder permission check, not the
  // work-folder check.
  FolderPermission all{work_dir.string(), true, true, true, true};
  return {work_dir, {std::move(all)}};
}

std::optional<FolderAceConfig> folder_permission_mask(json const& item) {
  if (!item.is_object()) return std::nullopt;
  auto path = item.find("path");
  if (path == item.end() || !path->is_string() || common::is_blank(path->get_ref<std::string const&>()))
    return std::nullopt;
  std::uint32_t mask = 0;
  // Only read is on by default: a bare path gives 0x80000000, and "read": false with "write": true
  // gives 0x40000000. The mask is zero only when read is switched off and nothing else is on.
  if (bool_member_or(item, "read", true)) mask |= kRead;
  if (bool_member_or(item, "write", false)) mask |= kWrite;
  if (bool_member_or(item, "execute", false)) mask |= kExecute;
  if (mask == 0) return std::nullopt;
  return FolderAceConfig{path->get<std::string>(), mask};
}

void set_flow_ace_grants(std::shared_ptr<FlowAceGrants> grants) {
  std::lock_guard lock(hooks().mutex);
  hooks().grants = std::move(grants);
}

void set_sandbox_event_sink(SandboxEventSink sink) {
  std::lock_guard lock(hooks().mutex);
  hooks().sink = std::move(sink);
}

void emit_sandbox_event(std::string_view event, common::OrderedJson payload) {
  // Works on a copy of the sink, so a sink that installs another one does not deadlock on the
  // hooks mutex.
  if (auto sink = current_sink()) (void)sink(event, std::move(payload));
}

std::optional<std::string> ensure_flow_aces_for_call(std::string const& flow_id,
                                                     std::string_view security_dirs_json) {
  auto parsed = common::parse_json(security_dirs_json);
  Result<void> shape = ok();
  if (!parsed) {
    shape = parsed.error();
  } else if (parsed->kind != common::JsonNode::Kind::Array) {
    shape = common::type_error(*parsed, "a sequence");
  }
  // Text that is not a JSON array refuses the call, whereas a grant request that fails further
  // down lets it go on.
  if (!shape) {
    auto const& err = shape.error().message;
    spdlog::error("[SANDBOX] ensure_flow_aces_for_call: security_dirs_json 解析失败，拒绝执行工具 flow_id={} err={}",
                  flow_id, err);
    return fmt::format("安全目录配置解析失败，拒绝执行: {}", err);
  }
  std::vector<FolderAceConfig> grants_wanted;
  // Unusable elements are dropped without refusing the call: [{"path":"/a"}, 5] asks for one read
  // grant on /a.
  for (auto const& item : parsed->items)
    if (auto cfg = folder_permission_mask(common::to_free_value(item))) grants_wanted.push_back(std::move(*cfg));
  if (grants_wanted.empty()) return std::nullopt;

  auto grants = current_grants();
  // With no grant work installed, a made-up error takes the same path as a real failure: a
  // warning, and the call goes on.
  auto status = grants ? grants->ensure_flow_aces(flow_id, grants_wanted)
                       : Result<AceSetupStatus>(fail("no flow folder grant work is installed"));
  if (!status) {
    spdlog::warn("[SANDBOX] ensure_flow_aces_for_call failed: {}", status.error().message);
    return std::nullopt;
  }
  // A cache hit and a task that has ended both let the call through. While the task runs, each
  // refused call sends the event again.
  if (*status != AceSetupStatus::InProgress) return std::nullopt;
  common::OrderedJson payload = common::OrderedJson::object();
  payload["flow_id"] = flow_id;
  payload["workdir"] = "flow:" + flow_id;
  emit_sandbox_event("ace-started", std::move(payload));
  return std::string("ACE_SETUP_IN_PROGRESS");
}

std::optional<std::vector<fs::path>> readable_flow_folders(std::string const& flow_id) {
  return flow_sandbox_registry().with_lock([&](FlowSandboxRegistry::Map& map) -> std::optional<std::vector<fs::path>> {
    auto it = map.find(flow_id);
    // Absent and empty differ: an entry whose folders all lack the read right gives an empty list,
    // not nullopt.
    if (it == map.end() || it->second.folders.empty()) return std::nullopt;
    std::vector<fs::path> out;
    for (auto const& f : it->second.folders)
      if (f.read && !common::is_blank(f.path)) out.emplace_back(f.path);
    return out;
  });
}

std::optional<std::vector<FolderPermission>> flow_folder_limits(std::string const& flow_id, std::string_view tool_name) {
  return flow_sandbox_registry().with_lock([&](FlowSandboxRegistry::Map& map) -> std::optional<std::vector<FolderPermission>> {
    auto it = map.find(flow_id);
    if (it == map.end()) return std::nullopt;
    // Returned as a copy, so the caller can use it after the lock is released.
    if (!it->second.folders.empty()) return it->second.folders;
    if (tool_name != "edit_file" && tool_name != "write_or_append_file") return std::nullopt;
    return std::vector<FolderPermission>{{it->second.work_dir.string(), true, true, true, true}};
  });
}

std::optional<std::string> lookup_flow_sandbox(std::string const& flow_id, std::string_view tool_name,
                                               json const& arguments) {
  return flow_sandbox_registry().with_lock([&](FlowSandboxRegistry::Map& map) -> std::optional<std::string> {
    auto it = map.find(flow_id);
    if (it == map.end()) return std::nullopt;
    auto const& entry = it->second;
    // The check runs under the registry lock, which is not recursive, so it must not call back
    // into the registry.
    if (!entry.folders.empty()) return tools::check_folder_permissions(tool_name, arguments, entry.folders);
    return tools::check_workdir_constraints(tool_name, arguments, entry.work_dir.string());
  });
}

}  // namespace norvel::sandbox
