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

// Every "${MCP_DIR}" replaced by the folder, left to right; inserted text is not looked at again.
std::string replace_mcp_dir(std::string_view text, std::string_view dir);

// The launch of a configuration, logged as "[MCP] spawn ...". Fails with
// "MCP '{}': cannot determine mcp dir". A bare command is resolved by the runtime manager (the
// program's own runtimes first, then the system search path); a relative path with a separator is
// looked for beside the executable, in the development tree and in the current folder; a command
// that cannot be found is launched as written. Secrets in the arguments are masked in the log.
Result<LaunchPlan> plan_mcp_launch(common::McpConfig const& config);

// "Failed to spawn '{}': {}" with the program and the system's error.
Result<std::unique_ptr<platform::ChildProcess>> spawn_planned(LaunchPlan const& plan,
                                                              boost::asio::any_io_executor executor);

Result<std::unique_ptr<platform::ChildProcess>> spawn_mcp_process(common::McpConfig const& config,
                                                                  boost::asio::any_io_executor executor);

}  // namespace norvel::mcp
