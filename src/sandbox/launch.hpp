// Sandboxed terminal shells: the profile chosen for the call, its proxy, the environment, and a
// shell on a pseudo terminal confined to what the profile was granted.
#pragma once

#include "common/result.hpp"
#include "platform/confined_pty.hpp"
#include "platform/process_tree.hpp"
#include "platform/sandbox_identity.hpp"
#include "sandbox/proxy.hpp"
#include "sandbox/sandbox_error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvel::sandbox {

using platform::SidBytes;

struct SandboxSpawnRequest {
  std::filesystem::path workdir;
  std::optional<std::string> flow_id;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // applied last
  std::uint16_t cols = 200;
  std::uint16_t rows = 50;
};

// What the launch reads of other subsystems; the runtime manager's, the configuration's, the
// skills' and the signed-in user's answers unless replaced.
struct LaunchServices {
  std::function<Result<std::filesystem::path>()> runtimes_dir;
  std::function<std::vector<std::filesystem::path>()> runtime_path_entries;
  std::function<Result<std::filesystem::path>()> uv_python_dir;
  std::function<std::optional<std::filesystem::path>()> config_dir;
  std::function<std::map<std::string, std::string>()> load_skills_env;
  std::function<std::optional<std::string>()> current_token;
  std::filesystem::path shell;  // empty: /bin/bash
  // Where each profile's own folders are kept (below "norvel_desktop_cn/sandbox_scratch").
  std::function<std::optional<std::filesystem::path>()> local_data_dir;
};
void set_launch_services(LaunchServices services);

// Where a confined shell sees its own folder of caches; its own temporary folder is its /tmp.
inline constexpr char const* kShellCacheView = "/run/cache";

// The folders the profile may use: the recorded grants (the profile's own work folder or flow
// folders, and the application folders granted to every container, those read and execute
// only), each with the rights its record gives, narrowed to what the entry on disk still
// holds, so nothing the confined process can change widens them. Left out: what lies in the
// client's hidden state (common::client_state, told by identity), and folders reached through a
// link inside another writable grant.
platform::Confinement confinement_for_profile(SidBytes const& sid);

// Starts `program` on a new pseudo terminal inside the profile, in the work folder. The client's
// state is hidden or read-only in its view, and every folder and link on the way to it that the
// program could write stays what it is; its /tmp and its caches are folders of its profile's
// own, bound as opened, while the folder that holds them is never in its view.
struct SandboxedProcess {
  std::unique_ptr<platform::ConfinedPtyChild> child;
  int pid = 0;
};
SandboxResult<SandboxedProcess> execute_in_sandbox(std::string const& profile_name, std::filesystem::path const& workdir,
                                                   std::filesystem::path const& program,
                                                   std::vector<std::string> const& args,
                                                   std::map<std::string, std::string> const& env, std::uint16_t cols,
                                                   std::uint16_t rows);

// Owns the process and its proxy until the process has ended.
class AppContainerGuard {
 public:
  AppContainerGuard(std::filesystem::path workdir, std::unique_ptr<SandboxProxy> proxy,
                    std::unique_ptr<platform::ConfinedPtyChild> child);
  // Waits for the process without a limit, closes its terminal, stops the proxy. Profile and
  // grants stay.
  void run_guard();

 private:
  std::filesystem::path workdir_;
  std::unique_ptr<SandboxProxy> proxy_;
  std::unique_ptr<platform::ConfinedPtyChild> child_;
};

struct AppContainerSession {
  std::shared_ptr<AppContainerGuard> guard;
  std::unique_ptr<platform::ByteReader> reader;
  std::unique_ptr<platform::ByteWriter> writer;
  std::shared_ptr<platform::ProcessTree> process;
  std::unique_ptr<platform::ChildChannel> channel;  // the shell's reports of its prompts
  std::string command;  // what the caller types into the shell
};

// Errors: "AppContainer flow profile setup failed: {}", "AppContainer profile setup failed: {}",
// "SandboxProxy start failed: {}", "AppContainer sandbox failed: {}".
Result<AppContainerSession> spawn_in_appcontainer(SandboxSpawnRequest request, std::string const& command);

// The command, preceded by a change into `cwd` when that names another folder than the work
// folder (component by component; repeated separators and "." make no difference).
std::string final_command(std::filesystem::path const& workdir, std::optional<std::string> const& cwd,
                          std::string const& command);

// The environment of the sandboxed shell, built over this process's own.
std::map<std::string, std::string> sandbox_environment(SandboxSpawnRequest const& request, std::string const& pipe_name);

}  // namespace norvel::sandbox
