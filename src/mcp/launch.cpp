#include "mcp/launch.hpp"

#include "common/config.hpp"
#include "common/debug_notation.hpp"
#include "mcp/redaction.hpp"
#include "mcp/services.hpp"
#include "mcp/store.hpp"
#include "runtime_manager/detector.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <system_error>

namespace norvel::mcp {
namespace fs = std::filesystem;

namespace {

bool path_exists(fs::path const& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The first existing candidate for a relative command with a separator, or nothing.
std::optional<fs::path> find_relative(std::string const& command, McpServices const& services) {
  auto exe = services.current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  fs::path const exe_dir = exe->parent_path();
  if (auto beside = exe_dir / command; path_exists(beside)) return beside;
  fs::path folder = exe_dir;
  for (int level = 0; level < 6; ++level) {
    if (auto candidate = folder / std::string(dev_project_dir_name()) / command; path_exists(candidate)) return candidate;
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  std::error_code ec;
  auto const cwd = fs::current_path(ec);
  if (!ec)
    if (auto here = cwd / command; path_exists(here)) return here;
  return std::nullopt;
}

// A bare command is the runtime manager's to resolve: the program's own runtimes for the runners
// it installs, else the system's search path.
std::string resolve_program(std::string const& command, McpServices const& services) {
  if (command.find_first_of("/\\") == std::string::npos) {
    auto resolved = services.resolve_command(command);
    return resolved ? resolved->string() : command;
  }
  if (fs::path(command).is_absolute()) return command;
  auto found = find_relative(command, services);
  return found ? found->string() : command;
}

}  // namespace

std::string replace_mcp_dir(std::string_view text, std::string_view dir) {
  static constexpr std::string_view placeholder = "${MCP_DIR}";
  std::string out;
  std::size_t from = 0;
  while (true) {
    auto const at = text.find(placeholder, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(dir);
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

Result<LaunchPlan> plan_mcp_launch(common::McpConfig const& config) {
  auto const dir = mcp_server_dir(config.name);
  if (!dir) return fail("MCP '{}': cannot determine mcp dir", config.name);
  std::string const dir_text = dir->string();
  auto const services = mcp_services();

  std::string const command = replace_mcp_dir(config.launch.command, dir_text);
  LaunchPlan plan;
  for (auto const& arg : config.launch.args) plan.args.push_back(replace_mcp_dir(arg, dir_text));

  auto const runtime_entries = services.runtime_path_entries();
  std::map<std::string, std::string> env;
  // The runtime folders go in front of the search path, in the terminal sessions' order, so what
  // a runner starts in turn (npx starting node) is found there too. A configured PATH wins.
  if (!runtime_entries.empty()) {
    std::string path;
    for (auto const& e : runtime_entries) path += e.string() + ":";
    char const* system_path = std::getenv("PATH");
    path += system_path != nullptr ? system_path : "";
    if (path.back() == ':') path.pop_back();
    env["PATH"] = path;
  }
  for (auto const& [k, v] : config.launch.env) env[k] = v;
  for (auto const& [k, v] : config.env) env[k] = v;
  env["MCP_DIR"] = dir_text;
  if (auto conf = common::config_dir()) env["NORVEL_CONFIG_DIR"] = conf->string();
  plan.env.assign(env.begin(), env.end());

  plan.program = resolve_program(command, services);
  plan.cwd = *dir;
  spdlog::info("[MCP] spawn '{}': {} {} (cwd={})", config.name, redacted_text(plan.program),
               common::debug_list(redacted_args(plan.args)), dir_text);
  return plan;
}

Result<std::unique_ptr<platform::ChildProcess>> spawn_planned(LaunchPlan const& plan,
                                                              boost::asio::any_io_executor executor) {
  platform::ChildSpawnRequest request{plan.program, plan.args, plan.env, plan.cwd};
  // A server ends with the client, a crashed one included, rather than hold its ports and files,
  // and its whole tree with it: what it started, detached or not, goes when it is stopped too.
  request.end_with_parent = true;
  request.contain_tree = true;
  // A server that forks without end is held to a number of processes, not left to fill the
  // user's process table.
  request.max_processes = mcp_timing().timings.max_processes;
  auto child = platform::spawn_child_process(request, std::move(executor));
  if (!child) return fail("Failed to spawn '{}': {}", plan.program, child.error().message);
  return std::move(*child);
}

Result<std::unique_ptr<platform::ChildProcess>> spawn_mcp_process(common::McpConfig const& config,
                                                                  boost::asio::any_io_executor executor) {
  auto plan = plan_mcp_launch(config);
  if (!plan) return plan.error();
  return spawn_planned(*plan, std::move(executor));
}

}  // namespace norvel::mcp
