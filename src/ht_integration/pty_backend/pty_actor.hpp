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

inline constexpr std::size_t kSnapshotChars = 5000;

// Judges the buffer and keeps the input-waiting generation; the caller holds the buffer lock.
SessionStatus output_buffer_status(OutputBuffer& buffer, runtime::Clock::SteadyTime now,
                                   runtime::Clock::Duration quiet);

// The snapshot a status request would answer now, when it would say the command has completed
// (the shell is back at its prompt with no job stopped); nothing otherwise. Changes nothing of
// the buffer; the caller holds the buffer lock.
std::optional<StatusSnapshot> snapshot_if_ended(OutputBuffer& buffer, runtime::Clock::SteadyTime now);

// The last lines of `text` within `max_chars` characters (see detail::tail_within).
std::string tail_lines_within(std::string_view text, std::size_t max_chars);

// The folder for the program's temporary shell files: the configuration folder (or the system
// temporary folder joined with "norvel_desktop") joined with "tmp".
std::filesystem::path temp_script_dir(std::optional<std::filesystem::path> const& config_dir);

struct ActorContext {
  runtime::Clock* clock = nullptr;
  runtime::BlockingPool* blocking = nullptr;  // console writes can block; they run there
  TerminalTiming timing;
  // Rung by the reader at the shell's prompts: the first one cuts the wait for it short. Without
  // one, the wait polls alone.
  std::shared_ptr<PromptBell> first_prompt = nullptr;
};

boost::asio::awaitable<void> pty_actor_loop(std::string command, CommandReceiver commands,
                                            std::unique_ptr<platform::ByteWriter> writer,
                                            std::shared_ptr<SharedOutputBuffer> buffer,
                                            ActorContext context);

}  // namespace norvel::terminal
