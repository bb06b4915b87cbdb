#include "ht_integration/pty_backend/output_buffer.hpp"

#include "common/fs_utils.hpp"
#include "ht_integration/detail/text_lines.hpp"
#include "ht_integration/detail/utf8_stream.hpp"
#include "ht_integration/pty_backend/ansi_stripper.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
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
  output_buffer_append_stripped(b, stripped, now,
                                static_cast<std::uint64_t>(std::count(stripped.begin(), stripped.end(), '\n')));
}

void output_buffer_append_stripped(OutputBuffer& b, std::string_view stripped, runtime::Clock::SteadyTime now,
                                   std::uint64_t newlines) {
  if (!stripped.empty()) {
    b.newline_count += newlines;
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
  auto count_file = [](OutputBuffer& b, std::string_view stripped, bool written, std::uint64_t newlines) {
    if (!written) b.file_whole = false;
    if (stripped.empty()) return;
    b.file_newlines += newlines;
    b.file_open_line = stripped.back() != '\n';
  };
  auto newlines_in = [](std::string_view text) {
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  };

  std::optional<PromptMarkScanner> marks;
  if (!prompt_nonce.empty()) marks.emplace(std::move(prompt_nonce));
  // A terminal hands over at most a few KiB per read. What is already waiting behind a read is
  // taken with it, and the batch is handled in one buffer: the marks and the control sequences
  // are taken out in place, and the same bytes go to the file and to the buffer.
  std::size_t const capacity = kReadBatchBytes + kReadHeadRoom;
  std::unique_ptr<char[]> const batch(new char[capacity]);
  char* const data = batch.get();
  std::string carry;  // a character cut at the end of the last batch
  for (;;) {
    // In front of the new bytes: the cut character, then a cut mark the scanner held back.
    std::size_t size = carry.size();
    std::memcpy(data, carry.data(), size);
    carry.clear();
    std::size_t const scan_from = size;
    if (marks) {
      std::string const held = marks->take_held();
      std::memcpy(data + size, held.data(), held.size());
      size += held.size();
    }
    auto got = reader->read(data + size, capacity - size);
    if (got && *got > 0) {
      while (size + *got < capacity) {
        auto more = reader->read_ready(data + size + *got, capacity - size - *got);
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
      if (size > 0) {
        std::string text = detail::decode_lossy(std::string_view(data, size));
        text.resize(strip_ansi_in_place(text.data(), text.size()));
        std::uint64_t const newlines = newlines_in(text);
        bool const written = write_file(text);
        std::lock_guard lock(buffer->mutex);
        count_file(buffer->data, text, written, newlines);
        output_buffer_append_stripped(buffer->data, text, clock.steady_now(), newlines);
      }
      spdlog::debug("[PTY_READER] EOF reached");
      std::lock_guard lock(buffer->mutex);
      buffer->data.closed = true;
      break;
    }
    size += *got;
    std::size_t begin = 0;
    PromptMarkScanner::Found found;
    using Last = PromptMarkScanner::Last;
    if (marks) {
      found = marks->remove_marks(data, size, scan_from);
      std::lock_guard lock(buffer->mutex);
      auto& b = buffer->data;
      if (b.hiding_typed) {
        if (found.first_mark_at == std::string::npos) {
          begin = size;
        } else {
          begin = found.first_mark_at;
          b.hiding_typed = false;
        }
      }
    }
    std::string_view const raw(data + begin, size - begin);
    detail::Utf8Split const split = detail::split_utf8(raw);
    char* text = data + begin;
    std::size_t text_size = split.whole;
    std::string lossy;
    if (split.invalid) {
      lossy = detail::decode_lossy(raw);
      text = lossy.data();
      text_size = lossy.size();
    } else {
      carry.assign(raw.substr(split.whole));
    }
    if (text_size == 0 && found.last == Last::none) continue;
    // The file is written first, so it never holds less than the buffer says came: a reply
    // built once the shell is back reads the whole output from it.
    std::string_view const stripped(text, text_size == 0 ? 0 : strip_ansi_in_place(text, text_size));
    std::uint64_t const newlines = newlines_in(stripped);
    bool const written = write_file(stripped);
    {
      std::lock_guard lock(buffer->mutex);
      auto& b = buffer->data;
      count_file(b, stripped, written, newlines);
      if (text_size != 0) {
        output_buffer_append_stripped(b, stripped, clock.steady_now(), newlines);
      } else {
        b.last_output = clock.steady_now();
      }
      for (auto const& m : found.marks) output_buffer_mark(b, m);
      if (found.last != Last::none) b.at_prompt = found.last == Last::prompt;
    }
    if (!found.marks.empty() && buffer->on_prompt) buffer->on_prompt();
  }
  file.close();
  reader.reset();
  buffer.reset();
}

}  // namespace norvel::terminal
