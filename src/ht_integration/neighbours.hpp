// What the terminal sessions use of other subsystems, behind narrow replaceable functions.
#pragma once

#include "common/result.hpp"
#include "platform/process_tree.hpp"
#include "platform/pty.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvel::terminal {

// A live cloud connection on which a command's output is streamed.
class StreamPublisher {
 public:
  virtual ~StreamPublisher() = default;
  virtual boost::asio::awaitable<Result<void>> publish(std::string subject, std::string payload) = 0;
};

struct SandboxSpawnRequest {
  std::filesystem::path work_dir;
  std::optional<std::string> flow_id;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::uint16_t cols = 200;
  std::uint16_t rows = 50;
};

// A command interpreter started inside the sandbox on a pseudo terminal of its own.
struct SandboxChild {
  std::unique_ptr<platform::ByteReader> output;
  std::unique_ptr<platform::ByteWriter> input;
  std::shared_ptr<platform::ProcessTree> process;
  // Run on a thread of its own: waits for the child and releases what the spawn holds.
  std::function<void()> keeper;
  // What the session is to type: the command, with a change of folder when one is needed.
  std::string command_text;
  // The shell's reports of its prompts.
  std::unique_ptr<platform::ChildChannel> channel;
};

struct Neighbours {
  std::function<std::optional<std::filesystem::path>()> config_dir;
  // The platform's API base URL from the configuration.
  std::function<std::optional<std::string>()> api_base_url;
  std::function<Result<std::filesystem::path>()> runtimes_dir;
  std::function<Result<std::filesystem::path>()> uv_python_dir;
  // Folders to put before PATH for child processes, in order.
  std::function<std::vector<std::filesystem::path>()> runtime_path_entries;
  std::function<std::map<std::string, std::string>()> load_skills_env;
  // The live cloud connection, or null when the client is not connected.
  std::function<std::shared_ptr<StreamPublisher>()> active_nats_client;
  std::function<Result<SandboxChild>(SandboxSpawnRequest, std::string command)> spawn_in_appcontainer;
};

// The configuration comes from the shared stores; the subsystems that are not part of this build
// yet answer as absent: no runtime folders, no skill variables, no cloud connection, and an error
// for sandboxed sessions.
Neighbours default_neighbours();

}  // namespace norvel::terminal
