// The session actor: the only writer to a session's console; it types the command once the shell
// is ready and then answers input, key, status, snapshot and shutdown requests.
#pragma once

#include "common/result.hpp"
#include "ht_integration/pty_backend/command_channel.hpp"
#include "ht_integration/pty_backend/output_buffer.hpp"
#include "ht_integration/timing.hpp"
#include "platform/pty.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::terminal {

// Longer commands are typed as a call of a temporary script instead.
inline constexpr std::size_t kDirectCommandLimitBytes = 7000;
inline constexpr std::size_t kSnapshotChars = 5000;

// Judges the buffer and keeps the input-waiting generation; the caller holds the buffer lock.
SessionStatus output_buffer_status(OutputBuffer& buffer, runtime::Clock::SteadyTime now,
                                   runtime::Clock::Duration quiet);

// The last lines of `text` within `max_chars` characters (see detail::tail_within).
std::string tail_lines_within(std::string_view text, std::size_t max_chars);

// The folder for temporary command scripts: the configuration folder (or the system temporary
// folder joined with "norvel_desktop") joined with "tmp".
std::filesystem::path temp_script_dir(std::optional<std::filesystem::path> const& config_dir);

// Writes the command to "ht_cmd_<32 hex digits>.sh" in the temporary script folder; gives its path.
Result<std::filesystem::path> write_temp_script(std::string_view command,
                                                std::optional<std::filesystem::path> const& config_dir);

// What the shell is made to run for a command kept in a script file: the file read into the
// running shell, so that changes of folder or variables persist as typed commands would.
std::string source_script_command(std::filesystem::path const& script);

struct ActorContext {
  runtime::Clock* clock = nullptr;
  runtime::BlockingPool* blocking = nullptr;  // console writes can block; they run there
  TerminalTiming timing;
  std::optional<std::filesystem::path> config_dir;
};

boost::asio::awaitable<void> pty_actor_loop(std::string command, CommandReceiver commands,
                                            std::unique_ptr<platform::ByteWriter> writer,
                                            std::shared_ptr<SharedOutputBuffer> buffer,
                                            ActorContext context);

}  // namespace norvel::terminal
