// Starting a terminal session: the shell on its pseudo terminal, its reader, keeper and actor.
#pragma once

#include "common/result.hpp"
#include "ht_integration/neighbours.hpp"
#include "ht_integration/output_store.hpp"
#include "ht_integration/pty_backend/command_channel.hpp"
#include "ht_integration/pty_backend/kill_handle.hpp"
#include "ht_integration/timing.hpp"
#include "platform/pty.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace norvel::terminal {

struct PtySessionConfig {
  std::string command;
  std::filesystem::path output_path;
  std::optional<std::string> cwd;
  std::optional<std::filesystem::path> sandbox_dir;  // present: sandboxed mode
  std::optional<std::string> flow_id;
  std::map<std::string, std::string> env;
  std::uint16_t cols = 200;
  std::uint16_t rows = 50;
  // How the output file is bounded and indexed; none: it is neither.
  std::shared_ptr<OutputRecord> output_record = nullptr;
};

struct PtySession {
  CommandSender commands;
  std::shared_ptr<KillHandle> kill_handle;
  std::shared_ptr<PromptBell> prompt_bell;
};

// What a session start needs of the process; all pointers outlive every session.
struct SessionStartContext {
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;
  TerminalTiming timing;
  Neighbours const* neighbours = nullptr;
  std::filesystem::path shell = "/bin/bash";
};

Result<PtySession> start_pty_session(PtySessionConfig const& config, SessionStartContext const& ctx);
Result<PtySession> start_normal_session(PtySessionConfig const& config, SessionStartContext const& ctx);

// The environment laid over the process's own for a normal session, logging what it injects.
std::map<std::string, std::string> compose_session_env(PtySessionConfig const& config,
                                                       Neighbours const& neighbours);

struct SessionIo {
  CommandSender commands;
  std::shared_ptr<PromptBell> prompt_bell;
};

// `channel` carries the reports of the shell's prompts (shell_prompt_env).
Result<SessionIo> spawn_session_io(std::unique_ptr<platform::ByteReader> output,
                                   std::unique_ptr<platform::ByteWriter> input,
                                   std::filesystem::path const& output_path,
                                   std::string command, std::unique_ptr<platform::ChildChannel> channel,
                                   SessionStartContext const& ctx, std::shared_ptr<OutputRecord> record = nullptr);

// The terminal every session's shell is told it runs on, whatever this program was started with.
inline constexpr char const* kSessionTerm = "xterm-256color";

// Reader and keeper threads of sessions that have not ended yet. Shutting down (and tests) wait
// for them so that none logs after the logger is gone.
std::size_t live_session_threads();
bool wait_for_session_threads(std::chrono::milliseconds timeout);

}  // namespace norvel::terminal
