#include "sandbox/launch.hpp"

#include "common/client_state.hpp"
#include "common/config.hpp"
#include "common/debug_notation.hpp"
#include "common/elapsed.hpp"
#include "common/fs_utils.hpp"
#include "common/user_manager.hpp"
#include "common/utf8.hpp"
#include "platform/known_folders.hpp"
#include "platform/process_info.hpp"
#include "platform/paths.hpp"
#include "platform/opened_folder.hpp"
#include "platform/pty.hpp"
#include "runtime_manager/detector.hpp"
#include "runtime_manager/layout.hpp"
#include "sandbox/ace_store.hpp"
#include "sandbox/aces.hpp"
#include "sandbox/flow_sandbox.hpp"
#include "sandbox/profiles.hpp"
#include "skills/local_skills.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

namespace norvel::sandbox {
namespace fs = std::filesystem;
namespace {

struct ServicesSlot {
  std::mutex mutex;
  LaunchServices services;
};

ServicesSlot& services_slot() {
  static ServicesSlot s;
  return s;
}

LaunchServices services() {
  std::lock_guard lock(services_slot().mutex);
  LaunchServices s = services_slot().services;
  if (!s.runtimes_dir) s.runtimes_dir = [] { return runtimes::runtimes_dir(); };
  if (!s.runtime_path_entries) s.runtime_path_entries = [] { return runtimes::runtime_path_entries(); };
  if (!s.uv_python_dir) s.uv_python_dir = [] { return runtimes::uv_python_dir(); };
  if (!s.config_dir) s.config_dir = [] { return common::config_dir(); };
  if (!s.load_skills_env) s.load_skills_env = [] { return skills::load_skills_env(); };
  if (!s.current_token) s.current_token = [] { return common::current_token(); };
  if (s.shell.empty()) s.shell = "/bin/bash";
  if (!s.local_data_dir) s.local_data_dir = [] { return platform::local_app_data_dir(); };
  return s;
}

std::string path_text(fs::path const& p) { return common::lossy_utf8(p.string()); }

// Prepends `front` to PATH; an empty PATH gets no trailing separator, which would add the
// current folder to the search.
void prepend_path(std::map<std::string, std::string>& env, std::string const& front) {
  auto it = env.find("PATH");
  std::string const rest = it == env.end() ? std::string() : it->second;
  env["PATH"] = rest.empty() ? front : front + ":" + rest;
}

std::string single_quoted(std::string const& text) {
  std::string quoted = text;
  boost::algorithm::replace_all(quoted, "'", "'\\''");
  return "'" + quoted + "'";
}

std::vector<std::string> components(fs::path const& p) {
  std::vector<std::string> out;
  for (auto const& part : p) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool is_console_step(std::string const& message) {
  for (char const* call : {"posix_openpt", "grantpt", "unlockpt", "ptsname_r", "ioctl(TIOCSWINSZ)", "open(pts)",
                           "fcntl", "pipe2"})
    if (message.rfind(call, 0) == 0) return true;
  return false;
}

}  // namespace

void set_launch_services(LaunchServices s) {
  std::lock_guard lock(services_slot().mutex);
  services_slot().services = std::move(s);
}

namespace {

constexpr std::uint32_t kRights = kGenericRead | kGenericWrite | kGenericExecute;

// A recorded mask as the read, write and execute bits; GENERIC_ALL holds all three.
std::uint32_t rights_of(std::uint32_t mask) { return (mask & kGenericAll) != 0 ? kRights : (mask & kRights); }

bool lies_below(fs::path const& inner, fs::path const& outer) {
  return inner != outer && platform::lexically_within(inner, outer);
}

struct Candidate {
  std::string recorded;
  SidBytes owner;
  std::uint32_t rights;
};

// Variables that carry the client's secrets or lead to the user's agents and session sockets.
constexpr std::array<std::string_view, 13> kWithheldVariables{
    "NATS_TOKEN",      "PELMAX_DEEP_LINK_KEY", "SSH_AUTH_SOCK",   "SSH_AGENT_PID",           "GPG_AGENT_INFO",
    "GNOME_KEYRING_CONTROL", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY",
    "XAUTHORITY",      "KRB5CCNAME",           "SSL_KEY_LOG_FILE"};

std::map<std::string, std::string> inherited_environment() {
  std::map<std::string, std::string> env;
  for (auto const& [name, value] : platform::process_environment()) env[name] = value;
  return env;
}

// The profile's own folders, its /tmp and its caches, below the client's data folder: the shell
// never sees the folders that hold them, so it cannot put anything in their place, and each
// reaches it as the folder opened here, whatever its name means by the time of the start.
struct ProfileFolders {
  std::shared_ptr<platform::OpenedFolder const> tmp;
  std::shared_ptr<platform::OpenedFolder const> cache;
};

Result<ProfileFolders> profile_folders(std::string const& profile_name) {
  auto const base = services().local_data_dir();
  if (!base) return fail("the local data folder is unknown");
  fs::path const root = *base / "norvel_desktop_cn" / "sandbox_scratch";
  if (auto made = common::create_private_dirs(root); !made) return made.error();
  auto resolved = platform::canonical_existing_prefix(root);
  if (!resolved) return resolved.error();
  auto scratch = platform::OpenedFolder::open(*resolved, platform::Lookup::NoLinks);
  if (!scratch) return scratch.error();
  auto profile = scratch->open_or_make_folder(profile_name.c_str());
  if (!profile) return profile.error();
  auto tmp = profile->open_or_make_folder("tmp");
  if (!tmp) return tmp.error();
  auto cache = profile->open_or_make_folder("cache");
  if (!cache) return cache.error();
  return ProfileFolders{std::make_shared<platform::OpenedFolder const>(std::move(*tmp)),
                        std::make_shared<platform::OpenedFolder const>(std::move(*cache))};
}

std::map<std::string, std::string> confined_environment(std::map<std::string, std::string> env) {
  for (auto name : kWithheldVariables) env.erase(std::string(name));
  for (char const* name : {"TMPDIR", "TMP", "TEMP"}) env[name] = "/tmp";
  std::string const cache = kShellCacheView;
  env["XDG_CACHE_HOME"] = cache;
  env["PIP_CACHE_DIR"] = cache + "/pip";
  // The runtimes folder, where the client keeps uv's cache, is read-only inside.
  env["UV_CACHE_DIR"] = cache + "/uv";
  env["npm_config_cache"] = cache + "/npm";
  return env;
}

// The client's state as a confined shell meets it: hidden folders it never sees into, read-only
// folders, and the names on the way to each, which stay what they are.
void confine_state(common::HeldState const& held, platform::Confinement& out) {
  auto add_once = [](std::vector<fs::path>& to, fs::path const& p) {
    if (std::find(to.begin(), to.end(), p) == to.end()) to.push_back(p);
  };
  for (auto const& i : held.items()) {
    // The client replaces a file of its state whole, a new file put in its place, which a bind of
    // the file would not follow: the folder that holds it is read-only instead, file there or not.
    if (i.item.file) {
      add_once(out.read_only, i.walked.resolved.parent_path());
    } else if (i.walked.identity) {
      bool const hidden = i.item.view == common::StateItem::View::Hidden && i.walked.folder;
      add_once(hidden ? out.hidden : out.read_only, i.walked.resolved);
    }
    for (auto const& name : i.walked.way)
      if (std::none_of(out.fixed_names.begin(), out.fixed_names.end(),
                       [&](platform::NameOnTheWay const& n) { return n.path == name.path; }))
        out.fixed_names.push_back(name);
  }
}

}  // namespace

platform::Confinement confinement_for_profile(SidBytes const& sid) {
  std::string const hex = sid_hex(sid);
  SidBytes const everyone = platform::all_containers_sid();
  std::vector<Candidate> candidates;
  // A flow's latest call says what it may use now: its record never gives more, even while a
  // grant task that started earlier is still to write it.
  auto const latest = flow_sandbox_registry().with_lock([](FlowSandboxRegistry::Map const& map) { return map; });
  auto now_allowed = [&](std::string const& flow, std::string const& path, std::uint32_t rights) {
    auto it = latest.find(flow);
    if (it == latest.end()) return rights;
    std::uint32_t asked = 0;
    for (auto const& p : it->second.folders)
      if (p.path == path)
        asked |= (p.read ? kGenericRead : 0u) | (p.write ? kGenericWrite : 0u) | (p.execute ? kGenericExecute : 0u);
    return rights & asked;
  };
  with_ace_store([&](AceStore& store) {
    for (auto const& [key, entry] : store.workdir_aces)
      if (entry.sid_hex == hex) candidates.push_back({key, sid, kRights});
    for (auto const& [flow, entry] : store.flow_aces)
      if (entry.sid_hex == hex)
        for (auto const& f : entry.folders)
          candidates.push_back({f.path, sid, now_allowed(flow, f.path, rights_of(f.access_mask))});
    // The application's folders are for reading and running, never for changing.
    for (auto const& [key, entry] : store.system_aces)
      candidates.push_back({key, everyone, kGenericRead | kGenericExecute});
  });

  struct Resolved {
    fs::path lexical;   // as recorded, made absolute
    fs::path resolved;  // links followed
  };
  std::vector<Resolved> forms;
  for (auto const& c : candidates) {
    std::error_code ec;
    fs::path const lexical = platform::normalize_lexically(fs::absolute(c.recorded, ec));
    auto resolved = platform::canonical_existing_prefix(c.recorded);
    forms.push_back({lexical, resolved ? *resolved : fs::path()});
  }
  auto const held = common::HeldState::of(common::client_state());

  platform::Confinement out;
  auto acl = folder_acl();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto const& c = candidates[i];
    auto const& form = forms[i];
    std::error_code ec;
    if (form.resolved.empty() || !fs::is_directory(form.resolved, ec)) continue;
    // The client's own files stay out of reach, whatever was granted over them.
    if (auto held_there = held.holds(form.resolved, false); !held_there || *held_there) {
      spdlog::warn("[APPCONTAINER] Confinement skips {}: it lies in the client's own folders", c.recorded);
      continue;
    }
    // A link inside a writable grant can be put there by the confined process itself; a grant
    // reached through one would let it point its next launch anywhere.
    if (form.resolved != form.lexical) {
      bool through_writable = false;
      for (std::size_t j = 0; j < candidates.size() && !through_writable; ++j)
        if (j != i && (candidates[j].rights & kGenericWrite) != 0 && !forms[j].resolved.empty())
          through_writable = lies_below(form.lexical, forms[j].lexical) || lies_below(form.lexical, forms[j].resolved);
      if (through_writable) {
        spdlog::warn("[APPCONTAINER] Confinement skips {}: it is reached through a link inside a writable grant",
                     c.recorded);
        continue;
      }
    }
    // The record says what was granted; the entry on disk can only take rights away.
    auto const on_disk = acl->granted(form.resolved, c.owner);
    std::uint32_t const rights = c.rights & (on_disk ? *on_disk : 0u);
    if (rights == 0) continue;
    out.folders.push_back({form.resolved, (rights & kGenericRead) != 0, (rights & kGenericWrite) != 0,
                           (rights & kGenericExecute) != 0});
  }
  return out;
}

SandboxResult<SandboxedProcess> execute_in_sandbox(std::string const& profile_name, fs::path const& workdir,
                                                   fs::path const& program, std::vector<std::string> const& args,
                                                   std::map<std::string, std::string> const& env, std::uint16_t cols,
                                                   std::uint16_t rows) {
  auto const started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return common::format_elapsed(std::chrono::steady_clock::now() - started); };
  spdlog::info("[APPCONTAINER] ★ execute_in_sandbox 入口: workdir={}, cmd=\"{}\"", common::debug_text(workdir.string()),
               program.string());
  auto sid = ensure_profile(profile_name);
  if (!sid) return sid.error();
  spdlog::info("[APPCONTAINER] ensure_profile: {}", elapsed());
  if (int const abi = platform::confinement_abi(); abi < platform::kRequiredConfinementAbi)
    return SandboxError::process(fmt::format(
        "the kernel's Landlock interface is version {} and sandboxed shells need version {} (truncation rules, "
        "signal and abstract-socket scoping); nothing is started with less confinement",
        abi, platform::kRequiredConfinementAbi));
  if (auto available = platform::namespace_confinement_available(); !available)
    return SandboxError::process(available.error().message + "; nothing is started with less confinement");
  // The client's folders exist before the shell starts, so it cannot make one of them first.
  auto const state = common::client_state();
  for (auto const& item : state) {
    std::error_code ec;
    fs::path const folder = item.file ? item.path.parent_path() : item.path;
    if (fs::exists(fs::symlink_status(folder, ec))) continue;
    if (auto made = common::create_private_dirs(folder); !made)
      spdlog::warn("[APPCONTAINER] {} cannot be made before the shell starts: {}", folder.string(),
                   made.error().message);
  }
  auto confinement = confinement_for_profile(*sid);
  auto own = profile_folders(profile_name);
  if (!own) return SandboxError::process("the profile's own folders cannot be made: " + own.error().message);
  confinement.own_folders = {{own->tmp, "/tmp"}, {own->cache, kShellCacheView}};
  // The shell's own proxy is the one socket of the client it reaches; the proxy serves no other
  // session than the shell's.
  if (auto pipe = env.find("SANDBOX_PROXY_PIPE"); pipe != env.end() && !pipe->second.empty())
    confinement.sockets.push_back(pipe->second);
  confine_state(common::HeldState::of(state), confinement);
  // The session's runtime folder with its sockets is hidden too.
  if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && fs::path(runtime).is_absolute()) {
    if (auto r = platform::canonical_existing_prefix(runtime)) confinement.hidden.push_back(*r);
  }
  spdlog::info("[APPCONTAINER] Confinement: {} granted folders (landlock abi {})", confinement.folders.size(),
               platform::confinement_abi());
  platform::PtyOpenRequest request;
  request.cols = cols;
  request.rows = rows;
  request.program = program;
  request.args = args;
  request.cwd = workdir.string();
  // The whole environment, so nothing withheld comes back through inheritance.
  auto whole = inherited_environment();
  for (auto const& [name, value] : env) whole[name] = value;
  request.env = confined_environment(std::move(whole));
  request.env_is_whole = true;
  request.channel = true;
  auto child = platform::open_confined_pty_child(request, confinement);
  if (!child) {
    auto const& message = child.error().message;
    return is_console_step(message) ? SandboxError::console(message) : SandboxError::process(message);
  }
  int const pid = (*child)->pid();
  spdlog::info("[APPCONTAINER] Sandboxed process created: PID={}", pid);
  spdlog::info("[APPCONTAINER] Total execute_in_sandbox: {}", elapsed());
  return SandboxedProcess{std::move(*child), pid};
}

AppContainerGuard::AppContainerGuard(fs::path workdir, std::unique_ptr<SandboxProxy> proxy,
                                     std::unique_ptr<platform::ConfinedPtyChild> child)
    : workdir_(std::move(workdir)), proxy_(std::move(proxy)), child_(std::move(child)) {}

void AppContainerGuard::run_guard() {
  if (child_) {
    (void)child_->wait_exit();
    child_.reset();
  }
  proxy_.reset();
  spdlog::debug("[APPCONTAINER_GUARD] Process exited, resources released (ACE/profile persist)");
  workdir_.clear();
}

std::string final_command(fs::path const& workdir, std::optional<std::string> const& cwd, std::string const& command) {
  if (!cwd || components(*cwd) == components(workdir)) return command;
  return "cd -- " + single_quoted(*cwd) + " && " + command;
}

std::map<std::string, std::string> sandbox_environment(SandboxSpawnRequest const& request, std::string const& pipe_name) {
  auto const s = services();
  std::map<std::string, std::string> env;
  for (auto const& [name, value] : platform::process_environment()) env[name] = value;
  // The shell reads no start-up file; its prompt is the one the prompt detector knows.
  env["PS1"] = "\\u@\\h:\\w\\$ ";
  env["PS2"] = "> ";
  env["HISTFILE"] = "";
  env["PROMPT_COMMAND"] = "";
  auto const entries = s.runtime_path_entries();
  if (!entries.empty()) {
    std::string front;
    for (auto const& e : entries) front += (front.empty() ? "" : ":") + path_text(e);
    prepend_path(env, front);
  }
  auto const runtimes = s.runtimes_dir();
  if (auto uv = s.uv_python_dir()) {
    env["UV_PYTHON_INSTALL_DIR"] = path_text(*uv);
    env["UV_PYTHON_PREFERENCE"] = "managed";
    env["UV_LINK_MODE"] = "copy";
    if (runtimes) {
      env["UV_CACHE_DIR"] = path_text(*runtimes / "uv-cache");
      env["UV_TOOL_DIR"] = path_text(*runtimes / "uv-tools");
    }
  }
  if (auto dir = s.config_dir()) env["NORVEL_CONFIG_DIR"] = path_text(*dir);
  for (auto const& [name, value] : s.load_skills_env()) env[name] = value;
  if (auto token = s.current_token()) env["NORVEL_AUTH_TOKEN"] = *token;
  if (runtimes) {
    fs::path const wrappers = *runtimes / "proxy_wrappers";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(wrappers, ec))) {
      prepend_path(env, path_text(wrappers));
      spdlog::info("[APPCONTAINER_BACKEND] Added proxy_wrappers to PATH: {}", common::debug_text(wrappers.string()));
    }
  }
  env["SANDBOX_PROXY_PIPE"] = pipe_name;
  for (auto const& [name, value] : request.env) env[name] = value;
  return env;
}

Result<AppContainerSession> spawn_in_appcontainer(SandboxSpawnRequest request, std::string const& command) {
  spdlog::info("[APPCONTAINER_BACKEND] spawn: workdir={}, cmd=\"{}\"", request.workdir.string(), command);
  auto const started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return common::format_elapsed(std::chrono::steady_clock::now() - started); };
  spdlog::info("[APPCONTAINER_BACKEND] spawn start: cmd=\"{}\", workdir={}", command, request.workdir.string());
  std::string const profile =
      request.flow_id ? flow_profile_name(*request.flow_id) : workdir_profile_name(request.workdir);
  auto sid = ensure_profile(profile);
  if (!sid)
    return fail("{}: {}", request.flow_id ? "AppContainer flow profile setup failed" : "AppContainer profile setup failed",
                sid.error().display());
  spdlog::info("[APPCONTAINER_BACKEND] step1 profile ok: flow_id={}, {}", common::debug_value(request.flow_id), elapsed());

  auto proxy = start_sandbox_proxy(request.workdir);
  if (!proxy) return fail("SandboxProxy start failed: {}", proxy.error().message);
  std::string const pipe = (*proxy)->pipe_name();
  spdlog::info("[APPCONTAINER_BACKEND] step3 proxy started: {}, pipe={}", elapsed(), pipe);

  auto env = sandbox_environment(request, pipe);
  spdlog::info("[APPCONTAINER_BACKEND] step5 env collected: {}", elapsed());

  spdlog::info("[APPCONTAINER_BACKEND] step7 execute_in_sandbox start: {}", elapsed());
  auto const shell = services().shell;
  auto process = execute_in_sandbox(profile, request.workdir, shell, {"--noprofile", "--norc", "--noediting", "-i"}, env, request.cols,
                                    request.rows);
  if (!process) return fail("AppContainer sandbox failed: {}", process.error().display());  // drops the proxy
  spdlog::info("[APPCONTAINER_BACKEND] step7 execute_in_sandbox done: {}", elapsed());
  (*proxy)->admit_session(process->pid);

  std::string final_cmd = final_command(request.workdir, request.cwd, command);
  spdlog::info("[APPCONTAINER_BACKEND] spawn done: {}, final_cmd=\"{}\"", elapsed(), final_cmd);
  AppContainerSession session;
  session.reader = process->child->take_reader();
  session.writer = process->child->take_writer();
  session.process = process->child->process_tree();
  session.channel = process->child->take_channel();
  session.guard = std::make_shared<AppContainerGuard>(request.workdir, std::move(*proxy), std::move(process->child));
  session.command = std::move(final_cmd);
  return session;
}

}  // namespace norvel::sandbox
