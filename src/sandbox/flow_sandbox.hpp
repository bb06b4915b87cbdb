// The flow sandbox registry and the per-call grant guard that built-in tool calls go through.
#pragma once

#include "common/json_writer.hpp"
#include "common/records/sandbox.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norvel::sandbox {

using common::FolderAceConfig;
using common::FolderPermission;

struct FlowSandboxEntry {
  std::filesystem::path work_dir;
  std::vector<FolderPermission> folders;  // never empty when built from a flow's list
};

// Flow id (compared exactly) to the flow's entry; in memory only, empty at every start.
class FlowSandboxRegistry {
 public:
  using Map = std::unordered_map<std::string, FlowSandboxEntry>;

  // Runs `fn(map)` with the registry lock held for its whole length.
  template <class F>
  decltype(auto) with_lock(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(map_);
  }

  // ensure_flow_sandbox_entry under the lock.
  Result<void> ensure_entry(std::string const& flow_id, std::vector<FolderPermission> folders);
  void put(std::string const& flow_id, FlowSandboxEntry entry);
  void remove(std::string const& flow_id);  // no entry is no error
  std::vector<std::pair<std::string, std::filesystem::path>> list_work_dirs();

 private:
  std::mutex mutex_;
  Map map_;
};

FlowSandboxRegistry& flow_sandbox_registry();

// Creates every missing `is_workdir` folder (with its parents), then stores the flow's entry.
// A folder that cannot be created stores nothing and fails with
// "沙箱初始化失败: 无法创建工作目录 {path}: {os error}". The caller holds the registry lock.
Result<void> ensure_flow_sandbox_entry(FlowSandboxRegistry::Map& locked_map, std::string const& flow_id,
                                       std::vector<FolderPermission> folders);

// work_dir: the first is_workdir item, else the first writable one, else the first.
FlowSandboxEntry flow_sandbox_entry_from_folders(std::vector<FolderPermission> folders);
// An entry for a flow that has only a work folder, granted every right.
FlowSandboxEntry workdir_permission(std::filesystem::path const& work_dir);

// Lenient reading of one list element into a grant (mask 0x80000000 read | 0x40000000 write |
// 0x20000000 execute): absent for an element that is no object with a string
// `path`, or that grants no right at all.
std::optional<FolderAceConfig> folder_permission_mask(nlohmann::json const& item);

enum class AceSetupStatus { CacheHit, InProgress, Completed };

// The sandbox's background grant work for a flow's folders.
class FlowAceGrants {
 public:
  virtual ~FlowAceGrants() = default;
  // Starts or reports the flow's grant task; an error when the work cannot be started.
  virtual Result<AceSetupStatus> ensure_flow_aces(std::string const& flow_id,
                                                  std::vector<FolderAceConfig> const& folders) = 0;
};

// Installs the grant work (install_flow_ace_grants installs the real one); with none installed
// every grant request fails and the guard lets the call go on.
void set_flow_ace_grants(std::shared_ptr<FlowAceGrants> grants);

// Where the sandbox sends events to the pages while the application is up.
using SandboxEventSink = std::function<Result<void>(std::string_view event, common::OrderedJson payload)>;
void set_sandbox_event_sink(SandboxEventSink sink);
// Sends through the sink; nothing without one, and a failed send is dropped.
void emit_sandbox_event(std::string_view event, common::OrderedJson payload);

// Nothing when the call may go on, else its refusal ("ACE_SETUP_IN_PROGRESS" while the flow's
// grants are still being written). A grant task that cannot be started lets the call go on.
std::optional<std::string> ensure_flow_aces_for_call(std::string const& flow_id,
                                                     std::string_view security_dirs_json);

// The folders of the flow's entry that carry the read right; absent without an entry or when the
// entry lists no folders.
std::optional<std::vector<std::filesystem::path>> readable_flow_folders(std::string const& flow_id);

// The folders a tool body of the flow works within, as lookup_flow_sandbox checks them: the
// registration's folders, or in work-folder mode the work folder for the two writing tools;
// nothing when the flow has no registration or the tool is not limited.
std::optional<std::vector<FolderPermission>> flow_folder_limits(std::string const& flow_id, std::string_view tool_name);

// The flow's registered limits applied to one call; a flow without an entry passes.
std::optional<std::string> lookup_flow_sandbox(std::string const& flow_id, std::string_view tool_name,
                                               nlohmann::json const& arguments);

}  // namespace norvel::sandbox
