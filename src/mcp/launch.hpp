// A server configuration turned into one child process: program, arguments, environment and
// working folder.
#pragma once

#include "common/records/mcp_config.hpp"
#include "common/result.hpp"
#include "platform/child_process.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvel::mcp {

struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;
  // Laid over the inherited environment; PATH gets the program's runtime folders in front.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path cwd;  // the server's folder
};

inline constexpr std::string_view redacted_value = "<redacted>";

// The arguments as log lines show them: the value of an option whose name looks secret
// ("--api-key=v", "API_KEY=v", or "--token" and the argument after it) becomes "<redacted>".
std::vector<std::string> redacted_args(std::vector<std::string> const& args);

// Every "${MCP_DIR}" replaced by the folder, left to right; inserted text is not looked at again.
std::string replace_mcp_dir(std::string_view text, std::string_view dir);

// The launch of a configuration, logged as "[MCP] spawn ...". Fails with
// "MCP '{}': cannot determine mcp dir". "npx", "node", "uv" and "uvx" are looked for in the
// program's runtime folders first; a bare command is otherwise resolved to the runtime's
// executable or the one on the system search path; a relative path with a separator is looked for beside the executable, in the development
// tree and in the current folder; a command that cannot be found is launched as written.
Result<LaunchPlan> plan_mcp_launch(common::McpConfig const& config);

// "Failed to spawn '{}': {}" with the program and the system's error.
Result<std::unique_ptr<platform::ChildProcess>> spawn_planned(LaunchPlan const& plan,
                                                              boost::asio::any_io_executor executor);

Result<std::unique_ptr<platform::ChildProcess>> spawn_mcp_process(common::McpConfig const& config,
                                                                  boost::asio::any_io_executor executor);

}  // namespace norvel::mcp
