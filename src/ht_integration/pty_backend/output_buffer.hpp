// A session's console output: the in-memory buffer its reader fills, and the reader loop itself.
#pragma once

#include "ht_integration/pty_backend/prompt_detector.hpp"
#include "platform/pty.hpp"
#include "runtime/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::terminal {

// Above this many bytes the text is cut to its last kTrimKeepBytes.
inline constexpr std::size_t kTrimThresholdBytes = 0x60000;
inline constexpr std::size_t kTrimKeepBytes = 0x40000;

struct OutputBuffer {
  std::string clean;  // escape-free output of the current command (the shell's banner cleared)
  std::optional<PromptInfo> prompt;  // judged on the output from command_start on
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
};

// Shared by the session's reader thread and its actor; every access holds `mutex`.
struct SharedOutputBuffer {
  explicit SharedOutputBuffer(runtime::Clock::SteadyTime created) {
    data.clean.reserve(65536);
    data.last_output = created;
  }
  std::mutex mutex;
  OutputBuffer data;
};

// One decoded chunk; the caller holds the lock.
void output_buffer_append(OutputBuffer& buffer, std::string_view chunk,
                          runtime::Clock::SteadyTime now);

// Body of the thread "pty-reader": reads until the stream ends, keeping the buffer and the
// output file (created or emptied first) up to date. The file holds everything, never cut.
void pty_reader_loop(std::unique_ptr<platform::ByteReader> reader,
                     std::shared_ptr<SharedOutputBuffer> buffer,
                     std::filesystem::path const& output_path, runtime::Clock& clock);

}  // namespace norvel::terminal
