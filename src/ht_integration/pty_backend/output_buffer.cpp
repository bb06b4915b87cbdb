#include "ht_integration/pty_backend/output_buffer.hpp"

#include "common/fs_utils.hpp"
#include "ht_integration/detail/text_lines.hpp"
#include "ht_integration/detail/utf8_stream.hpp"
#include "ht_integration/pty_backend/ansi_stripper.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <vector>

namespace norvel::terminal {

std::string output_buffer_append(OutputBuffer& b, std::string_view chunk,
                                 runtime::Clock::SteadyTime now) {
  std::string stripped = strip_ansi(chunk);
  output_buffer_append_stripped(b, stripped, now);
  return stripped;
}

void output_buffer_append_stripped(OutputBuffer& b, std::string_view stripped, runtime::Clock::SteadyTime now) {
  if (!stripped.empty()) {
    b.newline_count += static_cast<std::uint64_t>(std::count(stripped.begin(), stripped.end(), '\n'));
    b.line_count = b.newline_count + (stripped.back() == '\n' ? 0 : 1);
  }
  b.clean += stripped;
  b.total_bytes += stripped.size();
  std::size_t cut = 0;
  if (b.clean.size() > kTrimThresholdBytes) {
    cut = detail::next_boundary(b.clean, b.clean.size() - kTrimKeepBytes);
    b.clean.erase(0, cut);
    b.trimmed_bytes += cut;
  }
  b.command_start = b.command_start > cut ? b.command_start - cut : 0;
  b.last_output = now;
  b.prompt_stale = true;
}

std::optional<PromptInfo> const& current_prompt(OutputBuffer& b) {
  if (b.prompt_stale) {
    std::size_t const start = detail::next_boundary(b.clean, std::min(b.command_start, b.clean.size()));
    b.prompt = detect_prompt_at_end(std::string_view(b.clean).substr(start));
    b.prompt_stale = false;
  }
  return b.prompt;
}

std::optional<std::uint64_t> written_file_lines(OutputBuffer const& b) {
  if (!b.file_whole) return std::nullopt;
  return b.file_newlines + (b.file_open_line ? 1 : 0);
}

void output_buffer_mark(OutputBuffer& b, ShellMark mark) {
  ++b.marks_seen;
  b.last_mark = mark;
}

void pty_reader_loop(std::unique_ptr<platform::ByteReader> reader,
                     std::shared_ptr<SharedOutputBuffer> buffer,
                     std::filesystem::path const& output_path, runtime::Clock& clock,
                     std::string prompt_nonce) {
  std::ofstream file(output_path, std::ios::binary | std::ios::trunc);
  if (!file) {
    int const err = errno;
    spdlog::warn("[PTY_READER] Failed to create output file: {}", os_error(err).message);
    std::lock_guard lock(buffer->mutex);
    buffer->data.file_whole = false;
  } else {
    // What a session printed may hold secrets; the file is for the user alone, set while empty.
    std::error_code mode_error;
    std::filesystem::permissions(output_path, common::kPrivateFile, std::filesystem::perm_options::replace,
                                 mode_error);
  }
  // False when the file did not take the text.
  auto write_file = [&](std::string_view stripped) {
    if (!file.is_open() || stripped.empty()) return true;
    file.write(stripped.data(), static_cast<std::streamsize>(stripped.size()));
    file.flush();
    bool const written = file.good();
    // A failed write loses only this chunk; later chunks are still written.
    file.clear();
    return written;
  };
  // Under the lock, after a write.
  auto count_file = [](OutputBuffer& b, std::string_view stripped, bool written) {
    if (!written) b.file_whole = false;
    if (stripped.empty()) return;
    b.file_newlines += static_cast<std::uint64_t>(std::count(stripped.begin(), stripped.end(), '\n'));
    b.file_open_line = stripped.back() != '\n';
  };

  std::optional<PromptMarkScanner> marks;
  if (!prompt_nonce.empty()) marks.emplace(std::move(prompt_nonce));
  // A terminal hands over at most a few KiB per read. What is already waiting behind a read is
  // taken with it, so that a long output costs one file write, one lock and one pass over the
  // text per batch instead of per read.
  std::vector<char> chunk(kReadBatchBytes);
  std::string carry;
  for (;;) {
    auto got = reader->read(chunk.data(), chunk.size());
    if (got && *got > 0) {
      while (*got < chunk.size()) {
        auto more = reader->read_ready(chunk.data() + *got, chunk.size() - *got);
        // A failure shows again at the next read, after this batch is kept.
        if (!more || *more == 0) break;
        *got += *more;
      }
    }
    if (!got) {
      spdlog::debug("[PTY_READER] Read error (likely PTY closed): {}", got.error().message);
      std::lock_guard lock(buffer->mutex);
      buffer->data.closed = true;
      break;
    }
    if (*got == 0) {
      if (marks) carry += marks->finish();
      if (!carry.empty()) {
        std::string const stripped = strip_ansi(detail::decode_lossy(carry));
        bool const written = write_file(stripped);
        std::lock_guard lock(buffer->mutex);
        count_file(buffer->data, stripped, written);
        output_buffer_append_stripped(buffer->data, stripped, clock.steady_now());
      }
      spdlog::debug("[PTY_READER] EOF reached");
      std::lock_guard lock(buffer->mutex);
      buffer->data.closed = true;
      break;
    }
    std::string data = std::move(carry);
    std::vector<ShellMark> seen;
    using Last = PromptMarkScanner::Piece::Last;
    Last last = Last::none;
    if (marks) {
      auto piece = marks->feed(std::string_view(chunk.data(), *got));
      std::size_t const before = data.size();
      data += piece.data;
      seen = std::move(piece.marks);
      last = piece.last;
      std::lock_guard lock(buffer->mutex);
      auto& b = buffer->data;
      if (b.hiding_typed) {
        if (piece.first_mark_at == std::string::npos) {
          data.clear();
        } else {
          data.erase(0, before + piece.first_mark_at);
          b.hiding_typed = false;
        }
      }
    } else {
      data.append(chunk.data(), *got);
    }
    auto decoded = detail::decode_chunk(data);
    carry = std::move(decoded.carry);
    if (decoded.text.empty() && last == Last::none) continue;
    // The file is written first, so it never holds less than the buffer says came: a reply
    // built once the shell is back reads the whole output from it.
    std::string const stripped = decoded.text.empty() ? std::string() : strip_ansi(decoded.text);
    bool const written = write_file(stripped);
    {
      std::lock_guard lock(buffer->mutex);
      auto& b = buffer->data;
      count_file(b, stripped, written);
      if (!decoded.text.empty()) {
        output_buffer_append_stripped(b, stripped, clock.steady_now());
      } else {
        b.last_output = clock.steady_now();
      }
      for (auto const& m : seen) output_buffer_mark(b, m);
      if (last != Last::none) b.at_prompt = last == Last::prompt;
    }
    if (!seen.empty() && buffer->on_prompt) buffer->on_prompt();
  }
  file.close();
  reader.reset();
  buffer.reset();
}

}  // namespace norvel::terminal
