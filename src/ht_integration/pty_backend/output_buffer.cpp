#include "ht_integration/pty_backend/output_buffer.hpp"

#include "common/fs_utils.hpp"
#include "common/text_scan.hpp"
#include "ht_integration/detail/text_lines.hpp"
#include "ht_integration/detail/utf8_stream.hpp"
#include "ht_integration/pty_backend/ansi_stripper.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace norvel::terminal {

std::string output_buffer_append(OutputBuffer& b, std::string_view chunk,
                                 runtime::Clock::SteadyTime now) {
  std::string stripped = strip_ansi(chunk);
  output_buffer_append_stripped(b, stripped, now);
  return stripped;
}

namespace {

// `newlines`: how many line feeds `stripped` holds, counted once by the caller.
void append_counted(OutputBuffer& b, std::string_view stripped, std::size_t newlines,
                    runtime::Clock::SteadyTime now) {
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

}  // namespace

void output_buffer_append_stripped(OutputBuffer& b, std::string_view stripped, runtime::Clock::SteadyTime now) {
  append_counted(b, stripped, common::count_byte(stripped, '\n'), now);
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
  if (b.marks_seen == b.marks_before_input + 1) b.answer_mark = mark;
}

void pty_reader_loop(std::unique_ptr<platform::ByteReader> reader,
                     std::shared_ptr<SharedOutputBuffer> buffer,
                     std::filesystem::path const& output_path, runtime::Clock& clock,
                     std::unique_ptr<platform::ChildChannel> channel, std::shared_ptr<OutputRecord> record) {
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
  // What went to the file of a staged piece: its part the caps let through, and the line that
  // marks the cut when the file was cut there.
  struct Written {
    std::string_view part;
    std::string mark;
    bool ok = true;
  };
  auto write_bytes = [&](std::string_view text) {
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.flush();
    bool const written = file.good();
    // A failed write loses only this chunk; later chunks are still written.
    file.clear();
    if (record) written ? record->written(text) : record->write_failed();
    return written;
  };
  auto write_file = [&](std::string_view stripped) {
    Written w;
    if (!file.is_open() || stripped.empty()) return w;
    w.part = stripped;
    if (record) {
      auto admitted = record->admit(stripped);
      w.part = stripped.substr(0, admitted.bytes);
      w.mark = std::move(admitted.mark);
    }
    if (!w.part.empty()) w.ok = write_bytes(w.part);
    if (!w.mark.empty()) w.ok = write_bytes(w.mark) && w.ok;
    return w;
  };
  // Under the lock, after a write.
  auto count_file = [&](OutputBuffer& b, Written const& w) {
    if (!w.ok) b.file_whole = false;
    for (std::string_view text : {w.part, std::string_view(w.mark)}) {
      if (text.empty()) continue;
      b.file_newlines += common::count_byte(text, '\n');
      b.file_open_line = text.back() != '\n';
    }
    if (!w.mark.empty() && record) {
      b.file_cut = true;
      b.file_cap = record->cap_that_cut();
    }
  };

  std::optional<PromptMarkScanner> marks;
  if (channel) marks.emplace([&channel] { return channel->take(); });
  using Last = PromptMarkScanner::Piece::Last;
  // What came since the buffer and the file were last brought up to date. While the terminal
  // has more ready at once, it is kept here and handed on together (one file write and one
  // buffer update for many reads); it is handed on before the reader waits, before a mark of the
  // shell's own is counted, at the end, and once it holds a read batch's worth. The reused
  // strings keep a long output from touching fresh memory for every read.
  std::string staged;
  staged.reserve(2 * kReadBatchBytes);
  std::vector<ShellMark> seen;
  Last last = Last::none;
  bool pending = false;
  std::optional<std::chrono::steady_clock::time_point> pending_since;  // what is staged waits from then
  auto hand_on = [&] {
    pending_since.reset();
    if (!pending) return;
    if (buffer->ending.load()) {
      staged.clear();
      seen.clear();
      last = Last::none;
      pending = false;
      return;
    }
    // The file is written first, so it never holds less than the buffer says came: a reply
    // built once the shell is back reads the whole output from it.
    Written const written = write_file(staged);
    std::size_t const newlines = common::count_byte(staged, '\n');
    {
      std::lock_guard lock(buffer->mutex);
      auto& b = buffer->data;
      count_file(b, written);
      append_counted(b, staged, newlines, clock.steady_now());
      for (auto const& m : seen) output_buffer_mark(b, m);
      if (last != Last::none) b.at_prompt = last == Last::prompt;
    }
    bool const prompted = !seen.empty();
    staged.clear();
    seen.clear();
    last = Last::none;
    pending = false;
    if (prompted && buffer->on_prompt) buffer->on_prompt(*buffer);
  };

  // Not cleared first: a terminal read fills a page or so of it, and the rest is never touched.
  auto const chunk_bytes = std::make_unique_for_overwrite<char[]>(kReadBatchBytes);
  std::span<char> const chunk(chunk_bytes.get(), kReadBatchBytes);
  std::string carry;  // the start of a character cut by the end of a read
  std::string data;
  auto got = reader->read(chunk.data(), chunk.size());
  for (;;) {
    if (!got) {
      hand_on();
      spdlog::debug("[PTY_READER] Read error (likely PTY closed): {}", got.error().message);
      std::lock_guard lock(buffer->mutex);
      buffer->data.closed = true;
      break;
    }
    if (*got == 0) {
      if (marks) carry += marks->finish();
      if (!carry.empty()) {
        strip_ansi_append(detail::decode_lossy(carry), staged);
        pending = true;
      }
      hand_on();
      spdlog::debug("[PTY_READER] EOF reached");
      std::lock_guard lock(buffer->mutex);
      buffer->data.closed = true;
      break;
    }
    data.assign(carry);
    carry.clear();
    std::string_view const bytes(chunk.data(), *got);
    bool marked = false;
    if (marks) {
      auto piece = marks->feed(bytes, data);
      std::lock_guard lock(buffer->mutex);
      auto& b = buffer->data;
      if (b.hiding_typed) {
        if (piece.first_mark_at == std::string::npos) {
          data.clear();
        } else {
          data.erase(0, piece.first_mark_at);
          b.hiding_typed = false;
        }
      }
      seen.insert(seen.end(), piece.marks.begin(), piece.marks.end());
      if (piece.last != Last::none) {
        last = piece.last;
        marked = true;
      }
    } else {
      data.append(bytes);
    }
    std::size_t whole = detail::whole_text_prefix(data);
    if (whole == std::string::npos) {
      data = detail::decode_lossy(data);
      whole = data.size();
    }
    // A sequence cut by the end of the read waits, with a character cut there, for the rest.
    std::size_t const held = unfinished_sequence_start(std::string_view(data).substr(0, whole));
    carry.assign(data, held);
    strip_ansi_append(std::string_view(data).substr(0, held), staged);
    if (held != 0 || marked) {
      pending = true;
      if (!pending_since) pending_since = std::chrono::steady_clock::now();
    }
    if (marked || staged.size() >= kReadBatchBytes) hand_on();
    // A terminal hands over at most a few KiB per read: what is already waiting is taken
    // without handing on what came so far.
    got = reader->read_ready(chunk.data(), chunk.size());
    if (got && *got > 0) continue;
    // A fast writer leaves the terminal empty between most of its writes. What it prints is
    // handed on once it pauses for longer than kHandOnDelay, or that long after the first of it
    // came: handing on at every short pause cost the reader more than the reading did, and
    // slowed the writer.
    if (pending && pending_since) {
      if (auto const left = *pending_since + kHandOnDelay - std::chrono::steady_clock::now(); left > left.zero()) {
        if (auto const soon = reader->read_soon(chunk.data(), chunk.size(),
                                                std::chrono::ceil<std::chrono::microseconds>(left))) {
          got = *soon;
          continue;
        }
      }
    }
    // Nothing more without waiting; the end, or a failure, shows at the next read.
    hand_on();
    got = reader->read(chunk.data(), chunk.size());
  }
  file.close();
  if (record) record->finish();
  reader.reset();
  channel.reset();
  buffer.reset();
}

}  // namespace norvel::terminal
