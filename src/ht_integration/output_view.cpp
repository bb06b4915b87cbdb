#include "ht_integration/output_view.hpp"

#include "common/text_scan.hpp"
#include "ht_integration/detail/text_lines.hpp"
#include "ht_integration/detail/utf8_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <unistd.h>

namespace norvel::terminal {

namespace view_parts {

constexpr std::size_t kChunk = 64 * 1024;
// A line longer than this is kept as its first and its last this many bytes: that is more
// characters than a line may have and still fit any budget here, so what is kept is all a view
// can show of it.
constexpr std::size_t kKeep = 24 * 1024;

bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t lead_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continues(c); }));
}

// The characters of the lines of `text` (line breaks, and a carriage return before a line feed,
// not counted).
std::size_t line_chars(std::string_view text) {
  std::size_t pairs = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2)) ++pairs;
  return lead_count(text) - common::count_byte(text, '\n') - pairs;
}

// `text` cut at a character boundary at or before `size` bytes.
std::string_view first_bytes(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && continues(text[size])) --size;
  return text.substr(0, size);
}

// `text`'s last bytes, at most `size`, from a character boundary.
std::string_view last_bytes(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  return text.substr(detail::next_boundary(text, text.size() - size));
}

struct ScannedLine {
  std::uint64_t number = 0;
  bool whole = true;
  std::string_view text;  // whole: the line, valid until the next line is taken
  std::string head;       // not whole: its first and last kKeep bytes
  std::string tail;
  std::size_t chars = 0;
  bool matched = false;
};

// The lines of a source from one offset to another, first to last.
class ForwardLines {
 public:
  ForwardLines(OutputSource const& source, std::uint64_t from, std::uint64_t end, std::uint64_t first_number,
               std::string_view keyword)
      : source_(source), pos_(from), end_(end), number_(first_number), keyword_(keyword) {}

  // False once no line is left.
  Result<bool> next(ScannedLine& out) {
    for (;;) {
      std::string_view const rest(buffer_.data() + at_, buffer_.size() - at_);
      if (auto const lf = rest.find('\n'); lf != std::string_view::npos) {
        at_ += lf + 1;
        whole(out, rest.substr(0, lf), true);
        return true;
      }
      if (pos_ >= end_) {
        if (rest.empty()) return false;
        at_ = buffer_.size();
        whole(out, rest, false);
        return true;
      }
      if (rest.size() > kKeep) return long_line(out);
      buffer_.erase(0, at_);
      at_ = 0;
      auto more = take();
      if (!more) return more.error();
      buffer_ += *more;
    }
  }

 private:
  Result<std::string> take() {
    auto got = source_.read(pos_, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end_ - pos_)));
    if (!got) return got.error();
    if (got->empty()) return fail("the output ended before its index said");
    pos_ += got->size();
    return got;
  }

  void whole(ScannedLine& out, std::string_view line, bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.number = number_++;
    out.whole = true;
    out.text = line;
    out.chars = lead_count(line);
    out.matched = !keyword_.empty() && line.find(keyword_) != std::string_view::npos;
  }

  // A line too long to hold: it is looked through as it is read, and only its ends are kept.
  Result<bool> long_line(ScannedLine& out) {
    out.number = number_++;
    out.whole = false;
    out.chars = 0;
    out.matched = false;
    out.tail.clear();
    std::string_view const start(buffer_.data() + at_, buffer_.size() - at_);
    out.head.assign(first_bytes(start, kKeep));
    std::string overlap;  // the last bytes seen, one fewer than the keyword has
    std::size_t const keep_overlap = keyword_.empty() ? 0 : keyword_.size() - 1;
    auto consume = [&](std::string_view piece) {
      out.chars += lead_count(piece);
      if (!keyword_.empty() && !out.matched) {
        if (piece.find(keyword_) != std::string_view::npos) {
          out.matched = true;
        } else if (!overlap.empty()) {
          std::string const joint = overlap + std::string(piece.substr(0, keep_overlap));
          out.matched = joint.find(keyword_) != std::string::npos;
        }
        if (piece.size() >= keep_overlap) {
          overlap.assign(piece.substr(piece.size() - keep_overlap));
        } else {
          overlap += piece;
          if (overlap.size() > keep_overlap) overlap.erase(0, overlap.size() - keep_overlap);
        }
      }
      out.tail += piece;
      if (out.tail.size() > 2 * kKeep) out.tail.erase(0, out.tail.size() - kKeep);
    };
    consume(start);
    buffer_.clear();
    at_ = 0;
    bool ended = false;
    while (pos_ < end_) {
      auto more = take();
      if (!more) return more.error();
      std::string_view const data(*more);
      auto const lf = data.find('\n');
      if (lf == std::string_view::npos) {
        consume(data);
        continue;
      }
      consume(data.substr(0, lf));
      buffer_.assign(data.substr(lf + 1));
      ended = true;
      break;
    }
    if (ended && !out.tail.empty() && out.tail.back() == '\r') {
      out.tail.pop_back();
      --out.chars;
    }
    out.tail.assign(last_bytes(out.tail, kKeep));
    return true;
  }

  OutputSource const& source_;
  std::uint64_t pos_;
  std::uint64_t const end_;
  std::uint64_t number_;
  std::string_view const keyword_;
  std::string buffer_;
  std::size_t at_ = 0;
};

// The end of the text between `from` and `end`, read backwards a block at a time until it holds
// more than `limit` characters or more than kMaxTakenLines lines: its first line may be only
// the end of one, which then has more characters than the room any selection leaves for it.
Result<std::string> last_part(OutputSource const& source, std::uint64_t from, std::uint64_t end, std::size_t limit) {
  std::string region;
  std::uint64_t start = end;
  while (start > from) {
    std::uint64_t const size = std::min<std::uint64_t>(kChunk, start - from);
    start -= size;
    auto chunk = source.read(start, static_cast<std::size_t>(size));
    if (!chunk) return chunk.error();
    if (chunk->size() != size) return fail("the output ended before its index said");
    region.insert(0, *chunk);
    if (line_chars(region) > limit || common::count_byte(region, '\n') > kMaxTakenLines + 1) break;
  }
  return region;
}

// A text read from a file is checked again: another process may have changed the file.
std::string as_text(std::string_view bytes) {
  return detail::whole_text_prefix(bytes) == bytes.size() ? std::string(bytes) : detail::decode_lossy(bytes);
}

}  // namespace view_parts
using namespace view_parts;

OutputSource OutputSource::of_text(std::string text) {
  OutputSource source;
  source.index_.add(text);
  source.text_ = std::move(text);
  return source;
}

Result<OutputSource> OutputSource::of_file(std::filesystem::path const& file, OutputIndex index) {
  OutputSource source;
  source.fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (source.fd_ < 0) return os_error(errno);
  source.index_ = std::move(index);
  return source;
}

OutputSource::OutputSource(OutputSource&& other) noexcept
    : index_(std::move(other.index_)), text_(std::move(other.text_)), fd_(std::exchange(other.fd_, -1)) {}

OutputSource& OutputSource::operator=(OutputSource&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    index_ = std::move(other.index_);
    text_ = std::move(other.text_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputSource::~OutputSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> OutputSource::read(std::uint64_t offset, std::size_t size) const {
  std::uint64_t const bytes = counts().bytes;
  if (offset >= bytes) return std::string();
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes - offset));
  if (fd_ < 0) return text_.substr(static_cast<std::size_t>(offset), size);
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t const n = ::pread(fd_, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::uint64_t> OutputSource::line_start(std::uint64_t number) const {
  if (number <= 1) return std::uint64_t{0};
  if (number > counts().lines()) return counts().bytes;
  auto const block = index_.block_before_line(number);
  std::uint64_t need = number - 1 - block.newlines;
  auto data = read(block.offset, OutputIndex::kBlockBytes);
  if (!data) return data.error();
  for (std::size_t at = 0; at < data->size(); ++at) {
    if ((*data)[at] == '\n' && --need == 0) return block.offset + at + 1;
  }
  return fail("the output does not hold the lines its index counts");
}

Result<OutputView> view_output(OutputSource const& source, ViewRange const& range,
                               std::optional<std::string> const& keyword, std::size_t budget) {
  OutputView view;
  std::uint64_t const n = source.counts().lines();
  if (n == 0) return view;
  std::uint64_t bound = std::min(n, kMaxViewLines);
  // The window is cut out of those lines joined again by line feeds: an empty last one of them
  // leaves no line of its own there.
  {
    auto start = source.line_start(bound);
    if (!start) return start.error();
    auto next = source.line_start(bound + 1);
    if (!next) return next.error();
    if (*next - *start <= 2) {
      auto bytes = source.read(*start, static_cast<std::size_t>(*next - *start));
      if (!bytes) return bytes.error();
      if (*bytes == "\n" || *bytes == "\r\n") --bound;
    }
  }
  std::uint64_t first = 1, last = bound;
  if (range.kind == ViewRange::Kind::Lines) {
    first = range.start;
    last = std::min(range.end, bound);
  }
  if (first > last) return view;
  view.first = first;
  view.last = last;
  view.window_count = last - first + 1;
  auto from = source.line_start(first);
  if (!from) return from.error();
  auto end = source.line_start(last + 1);
  if (!end) return end.error();
  bool const from_end = range.kind == ViewRange::Kind::Tail;

  std::deque<std::string> texts;  // what `lines` points into; a deque never moves what it holds
  std::vector<NumberedLine> lines;
  if (!keyword && from_end) {
    auto region = last_part(source, *from, *end, budget);
    if (!region) return region.error();
    std::string const& text = texts.emplace_back(as_text(*region));
    auto const split = detail::split_lines(text);
    std::uint64_t number = last + 1 - split.size();
    for (auto line : split) lines.push_back({number++, line});
    view.selected = select_output_lines(lines, true, budget, kMaxTakenLines);
    return view;
  }

  ForwardLines scan(source, *from, *end, first, keyword ? std::string_view(*keyword) : std::string_view());
  // What the selection may still look at: from the start, the lines up to the first that does
  // not fit; from the end, the matches that fit after the latest ones and the one before them.
  struct Held {
    std::uint64_t number;
    std::string text;
    std::size_t chars;
    bool whole;
  };
  std::deque<Held> held;
  std::size_t held_chars = 0;
  ScannedLine line;
  auto keep = [&](bool tail_piece) {
    std::string_view const piece = line.whole ? line.text : tail_piece ? std::string_view(line.tail) : line.head;
    held.push_back({line.number, as_text(piece), line.chars, line.whole});
    held_chars += line.chars;
  };
  for (;;) {
    auto more = scan.next(line);
    if (!more) return more.error();
    if (!*more) break;
    if (!keyword) {
      keep(false);
      if (held_chars > budget || held.size() > kMaxTakenLines) break;
      continue;
    }
    if (!line.matched) continue;
    ++view.matched;
    if (!from_end) {
      if (held_chars <= budget && held.size() <= kMaxTakenLines) keep(false);
      continue;
    }
    keep(true);
    while (held.size() >= 2 && (held_chars - held.front().chars > budget || held.size() > kMaxTakenLines + 1)) {
      held_chars -= held.front().chars;
      held.pop_front();
    }
  }
  for (auto const& h : held) lines.push_back({h.number, h.text, h.whole ? NumberedLine::kWholeText : h.chars});
  view.selected = select_output_lines(lines, from_end, budget, kMaxTakenLines);
  return view;
}

Result<TailResult> output_tail(OutputSource const& source, std::size_t limit) {
  auto region = last_part(source, 0, source.counts().bytes, limit);
  if (!region) return region.error();
  std::string const text = as_text(*region);
  auto lines = detail::split_lines(text);
  bool capped = false;
  if (lines.size() > kMaxTakenLines) {
    lines.erase(lines.begin(), lines.end() - static_cast<long>(kMaxTakenLines));
    capped = true;
  }
  auto tail = detail::tail_within(lines, limit);
  return TailResult{std::move(tail.text), source.counts().lines(), tail.kept_chars, tail.truncated || capped};
}

}  // namespace norvel::terminal
