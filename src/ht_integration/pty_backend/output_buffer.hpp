// A session's console output: the in-memory buffer its reader fills, and the reader loop itself.
#pragma once

#include "ht_integration/output_store.hpp"
#include "ht_integration/pty_backend/prompt_detector.hpp"
#include "ht_integration/pty_backend/shell_protocol.hpp"
#include "platform/pty.hpp"
#include "runtime/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::terminal {

// Above this many bytes the text is cut to its last kTrimKeepBytes.
inline constexpr std::size_t kTrimThresholdBytes = 0x60000;
inline constexpr std::size_t kTrimKeepBytes = 0x40000;
// The most the reader takes from the terminal before it handles what it took.
inline constexpr std::size_t kReadBatchBytes = 0x10000;
// How long output that keeps coming may wait in the reader before the buffer and the file have it.
inline constexpr std::chrono::milliseconds kHandOnDelay{3};

struct OutputBuffer {
  std::string clean;  // escape-free output of the current command (the shell's banner cleared)
  // Judged on the output from command_start on. Judged when asked for (current_prompt), not
  // for every chunk: the patterns cost more than the rest of a chunk's handling together.
  std::optional<PromptInfo> prompt;
  bool prompt_stale = false;  // output came since `prompt` was judged
  runtime::Clock::SteadyTime last_output{};
  std::uint64_t line_count = 0;
  std::uint64_t newline_count = 0;
  std::uint64_t waiting_generation = 0;
  std::size_t command_start = 0;  // byte offset in `clean`
  bool closed = false;
  bool command_sent = false;
  bool completion_logged = false;
  bool waiting_reported = false;
  // Bytes removed from the front of `clean` so far, so an offset taken before new output
  // arrived can be found again afterwards.
  std::uint64_t trimmed_bytes = 0;
  // The shell's own prompts: how many came, the last one, and how many had come when the
  // command or the latest input was typed; only a later one means the shell is back.
  std::uint64_t marks_seen = 0;
  std::uint64_t marks_before_input = 0;
  std::optional<ShellMark> last_mark;
  // The first prompt after the latest typing: it tells how what was typed ended. A later one is
  // for a line nobody here typed (one a command pushed into the terminal's input), and changes
  // nothing of it.
  std::optional<ShellMark> answer_mark;
  // The last mark was a prompt: the shell waits for a line. What is typed then is echoed by the
  // terminal, and that echo is not output: `hiding_typed`, set when typing there, lasts until
  // the shell's next mark of either kind (it starts the line, or it is back at its prompt
  // without having run it).
  bool at_prompt = false;
  bool hiding_typed = false;
  // Escape-free bytes ever appended (what the output file holds when every write succeeded),
  // and that count when the command's output began.
  std::uint64_t total_bytes = 0;
  std::uint64_t command_output_start = 0;
  // The output file as written: its line feeds, whether it ends inside a line, and whether it
  // was created and every write to it succeeded (else it is not known).
  std::uint64_t file_newlines = 0;
  bool file_open_line = false;
  bool file_whole = true;
  // The file reached its cap and was cut (it ends with a line that says so): later output is in
  // the buffer only. `file_cap` is the cap that cut it.
  bool file_cut = false;
  std::uint64_t file_cap = 0;
};

// The line count of the output file (a final line feed does not start another line), when every
// write to it succeeded.
std::optional<std::uint64_t> written_file_lines(OutputBuffer const& buffer);

// Shared by the session's reader thread and its actor; every access holds `mutex`.
struct SharedOutputBuffer {
  explicit SharedOutputBuffer(runtime::Clock::SteadyTime created) {
    // Room for the whole window at once: it is never moved while it grows, and its pages are
    // only touched as text arrives.
    data.clean.reserve(kTrimThresholdBytes + 2 * kReadBatchBytes);
    data.last_output = created;
  }
  std::mutex mutex;
  OutputBuffer data;
  // The session has been told to end; read without the lock, before each hand-on.
  std::atomic<bool> ending{false};
  // Called by the reader with this buffer, without the lock, after it has recorded a prompt of
  // the shell's own.
  std::function<void(SharedOutputBuffer&)> on_prompt;
};

// One decoded chunk; the caller holds the lock. Gives the chunk's escape-free form.
std::string output_buffer_append(OutputBuffer& buffer, std::string_view chunk,
                                 runtime::Clock::SteadyTime now);
// The same for a chunk already in its escape-free form.
void output_buffer_append_stripped(OutputBuffer& buffer, std::string_view stripped,
                                   runtime::Clock::SteadyTime now);

// The prompt the output from command_start on ends with, judged again only after new output.
std::optional<PromptInfo> const& current_prompt(OutputBuffer& buffer);

// A prompt of the program's own, seen after the output that came before it.
void output_buffer_mark(OutputBuffer& buffer, ShellMark mark);

// Body of the thread "pty-reader": reads until the stream ends, keeping the buffer and the
// output file (created or emptied first) up to date. With a `record`, the file is bounded as its
// store says and its index kept; without, it holds everything. A sequence that a read cuts in
// two waits for its rest, so it is taken out whole.
// The shell's marks, which its reports on `channel` vouch for, are taken out of the stream (none
// are looked for without a channel). Once the session is told to end (`ending`), nothing more
// is kept: what the shell prints as it goes is not the command's.
void pty_reader_loop(std::unique_ptr<platform::ByteReader> reader,
                     std::shared_ptr<SharedOutputBuffer> buffer,
                     std::filesystem::path const& output_path, runtime::Clock& clock,
                     std::unique_ptr<platform::ChildChannel> channel = nullptr,
                     std::shared_ptr<OutputRecord> record = nullptr);

}  // namespace norvel::terminal
