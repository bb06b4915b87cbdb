/*
 * Counts a text as it is appended and notes at each 64 KiB boundary how many line feeds came
 * before, so that a line is found by a binary search over those notes. The same add serves a live
 * writer and index_file, which feeds it a file in validated pieces; how the text is split does not
 * change the result. serialize and parse carry an index through a small text form tied to the size
 * and modification time of the output it describes, and parse refuses numbers that do not fit
 * together.
 */
#include "ht_integration/output_index.hpp"

#include "common/text_scan.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvel::terminal {

namespace index_parts {

constexpr std::string_view kMagic = "norvel-output-index 1";

// A UTF-8 character has exactly one byte that is not of the form 10xxxxxx, so counting those bytes
// counts characters, and a character split between two calls is still counted once.
std::size_t lead_bytes(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Line feeds of `text` with a carriage return right before them; `cr_before` says whether the
// byte before the text is one.
std::uint64_t crlf_pairs(std::string_view text, bool cr_before) {
  std::uint64_t n = 0;
  std::size_t from = 0;
  while (from < text.size()) {
    void const* hit = std::memchr(text.data() + from, '\n', text.size() - from);
    if (hit == nullptr) break;
    std::size_t const at = static_cast<std::size_t>(static_cast<char const*>(hit) - text.data());
    // For a line feed at index 0 the byte before it belongs to the previous piece, so cr_before
    // answers for it.
    if (at > 0 ? text[at - 1] == '\r' : cr_before) ++n;
    from = at + 1;
  }
  return n;
}

template <class Number>
bool read_number(std::string_view& text, Number& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// Where the character that `block` ends in begins when the block ends before the character
// does; the block's size when it ends on a character boundary (or in bytes that begin none).
std::size_t unfinished_tail(std::string_view block) {
  // At most three bytes are looked at, since a longer wait for a lead byte cannot end in an
  // unfinished character. For a block ending in E4 BD, BD is skipped, E4 needs 3 bytes but only 2
  // are there, and n - 2 is returned.
  std::size_t const n = block.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto const c = static_cast<unsigned char>(block[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t const need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

}  // namespace index_parts
using namespace index_parts;

void OutputIndex::add(std::string_view text) {
  while (!text.empty()) {
    // A piece never crosses a block boundary: with 65530 bytes counted, a text of 10 is taken as 6
    // and then 4, and the boundary's line feeds are noted in between.
    std::uint64_t const room = kBlockBytes - counts_.bytes % kBlockBytes;
    std::string_view const piece = text.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, text.size())));
    auto const newlines = static_cast<std::uint64_t>(common::count_byte(piece, '\n'));
    std::uint64_t const pairs = newlines == 0 ? 0 : crlf_pairs(piece, ends_in_cr_);
    // The subtraction may wrap below zero, and the unsigned sum still comes out right. After "a\r"
    // chars is 2; a following "\n" adds 1 - 1 - 1, which takes back the carriage return and leaves
    // 1.
    counts_.chars += lead_bytes(piece) - newlines - pairs;
    counts_.newlines += newlines;
    counts_.bytes += piece.size();
    counts_.open_line = piece.back() != '\n';
    ends_in_cr_ = piece.back() == '\r';
    // Keeps block_newlines_ at bytes / kBlockBytes + 1 entries, the number parse expects. A text
    // that ends exactly on a boundary already has the entry of the next, still empty block.
    if (counts_.bytes % kBlockBytes == 0) block_newlines_.push_back(counts_.newlines);
    text.remove_prefix(piece.size());
  }
}

OutputIndex::Start OutputIndex::block_before_line(std::uint64_t number) const {
  std::uint64_t const before = number > 0 ? number - 1 : 0;
  if (before == 0) return {};
  // The last block that begins with fewer line feeds before it than the line has.
  auto const it = std::lower_bound(block_newlines_.begin(), block_newlines_.end(), before);
  auto const block = static_cast<std::uint64_t>(it - block_newlines_.begin()) - 1;
  return {block * kBlockBytes, block_newlines_[static_cast<std::size_t>(block)]};
}

std::string OutputIndex::serialize(std::int64_t modified) const {
  std::string out = fmt::format("{} {} {} {} {} {} {}\n", kMagic, counts_.bytes, counts_.newlines, counts_.chars,
                                counts_.open_line ? 1 : 0, ends_in_cr_ ? 1 : 0, modified);
  out.reserve(out.size() + block_newlines_.size() * 8);
  for (std::uint64_t n : block_newlines_) fmt::format_to(std::back_inserter(out), "{}\n", n);
  return out;
}

std::optional<OutputIndex> OutputIndex::parse(std::string_view text, std::uint64_t size, std::int64_t modified) {
  if (!text.starts_with(kMagic)) return std::nullopt;
  text.remove_prefix(kMagic.size());
  OutputIndex index;
  std::uint64_t open = 0, cr = 0;
  std::int64_t when = 0;
  if (!read_number(text, index.counts_.bytes) || !read_number(text, index.counts_.newlines) ||
      !read_number(text, index.counts_.chars) || !read_number(text, open) || !read_number(text, cr) ||
      !read_number(text, when))
    return std::nullopt;
  // Another size or time means the output changed after the index was made, so its counts no
  // longer describe the file.
  if (index.counts_.bytes != size || when != modified || open > 1 || cr > 1) return std::nullopt;
  index.counts_.open_line = open == 1;
  index.ends_in_cr_ = cr == 1;
  std::uint64_t const blocks = size / kBlockBytes + 1;
  index.block_newlines_.clear();
  index.block_newlines_.reserve(static_cast<std::size_t>(blocks));
  for (std::uint64_t i = 0; i < blocks; ++i) {
    std::uint64_t n = 0;
    if (!read_number(text, n)) return std::nullopt;
    // The entries must start at 0, never fall and never pass the total; block_before_line searches
    // them as a sorted list.
    if ((i == 0 && n != 0) || (i > 0 && n < index.block_newlines_.back()) || n > index.counts_.newlines)
      return std::nullopt;
    index.block_newlines_.push_back(n);
  }
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  if (!text.empty()) return std::nullopt;
  return index;
}

std::optional<std::int64_t> modified_time(std::filesystem::path const& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Result<OutputIndex> index_file(std::filesystem::path const& file) {
  int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::unique_ptr<int, void (*)(int*)> const closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  OutputIndex index;
  // The 3 extra bytes hold the start of a character left over from the last read, so a full block
  // can still be read behind it.
  auto buffer = std::make_unique_for_overwrite<char[]>(OutputIndex::kBlockBytes + 3);
  std::size_t carried = 0;  // bytes of an unfinished character, moved to the buffer's front
  for (;;) {
    ssize_t const got = ::read(fd, buffer.get() + carried, OutputIndex::kBlockBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error(errno);
    if (got == 0) break;
    std::string_view const block(buffer.get(), carried + static_cast<std::size_t>(got));
    std::size_t const whole = unfinished_tail(block);
    // Only whole characters are checked here; a character cut by the read would otherwise make
    // good text look invalid.
    if (!common::is_valid_utf8(block.substr(0, whole))) return fail("the file is not UTF-8 text");
    index.add(block.substr(0, whole));
    carried = block.size() - whole;
    std::memmove(buffer.get(), block.data() + whole, carried);
  }
  // The file ended inside a character, which no later read can complete.
  if (carried > 0) return fail("the file is not UTF-8 text");
  return index;
}

}  // namespace norvel::terminal
