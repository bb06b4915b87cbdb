// Lines of a server's output however the reads cut them: a line that is the whole buffer is
// handed over, others are cut out of it, and long lines make room for themselves ahead.
#include "mcp/detail/line_reader.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace norvel::test {
namespace {

// Hands out a script of reads, each at most the caller's room, then the end of the stream.
class ScriptedPipe final : public platform::AsyncPipeReader {
 public:
  // Scripts must not hold an empty string: it would be read as 0 bytes, which the reader takes for
  // the end of the stream.
  explicit ScriptedPipe(std::vector<std::string> reads) : reads_(reads.begin(), reads.end()) {}

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer) override {
    if (reads_.empty()) co_return std::size_t{0};
    auto& next = reads_.front();
    // A scripted read longer than the buffer is not lost: its rest stays in front and is handed
    // out by the following calls.
    std::size_t const n = std::min(next.size(), buffer.size());
    std::memcpy(buffer.data(), next.data(), n);
    next.erase(0, n);
    // A used-up entry has to go at once, or the next call would return 0 and end the stream early.
    if (next.empty()) reads_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> reads_;
};

// Every line; one cut at the limit is marked with a trailing "|cut".
std::vector<std::string> all_lines(std::vector<std::string> reads, std::size_t chunk,
                                   std::size_t max_line = std::numeric_limits<std::size_t>::max()) {
  runtime::Runtime rt;
  // The lambda captures nothing and takes its data as parameters, which a coroutine keeps in its
  // own frame across suspensions.
  return runtime::block_on(rt, [](std::vector<std::string> reads, std::size_t chunk, std::size_t max_line)
                                   -> boost::asio::awaitable<std::vector<std::string>> {
    ScriptedPipe pipe(std::move(reads));
    mcp::detail::LineReader lines(pipe, chunk, max_line);
    std::vector<std::string> out;
    while (true) {
      auto line = co_await lines.next_line();
      // The outer result is empty on a read error, the inner one at the end of the stream. An
      // error is thrown so that it fails the test instead of looking like a short list.
      if (!line) throw std::runtime_error(line.error().message);
      if (!*line) co_return out;
      // last_cut() speaks of the line just returned, so it is asked before the next call of
      // next_line().
      out.push_back(std::move(**line) + (lines.last_cut() ? "|cut" : ""));
    }
  }(std::move(reads), chunk, max_line));
}

std::string text_of(char c, std::size_t n) { return std::string(n, c); }

TEST(LineReader, LinesComeBackWholeHoweverTheReadsCutThem) {
  // Small against lines of 700 to 2500 characters, so that each of them has to outgrow the first
  // buffer.
  constexpr std::size_t chunk = 64;
  std::string const a = text_of('a', 1000), b = text_of('b', 700), c = text_of('c', 2500);
  struct Case {
    char const* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  };
  // Empty lines count as lines, and text after the last line feed is still returned when the
  // stream ends.
  std::vector<Case> const cases = {
      {"short lines, several in one read, a carriage return dropped", {"x\r\ny\n\nz\n"}, {"x", "y", "", "z"}},
      {"a long line that ends with its read, then another, then a short one",
       {a + "\n", b + "\n", "s\n"}, {a, b, "s"}},
      {"a long line whose end shares a read with the next lines' starts",
       {a.substr(0, 990), a.substr(990) + "\n" + b.substr(0, 30), b.substr(30) + "\r\nt\n" + c.substr(0, 5),
        c.substr(5) + "\n"},
       {a, b, "t", c}},
      {"a longer line after a long one, and a last line without line feed",
       {b + "\n" + c + "\n" + a}, {b, c, a}},
      {"a line feed alone in its read after a long line", {c, "\n", "u\n"}, {c, "u"}},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(all_lines(k.reads, chunk), k.lines);
  }
}

TEST(LineReader, ALineOverItsLimitIsCutAndItsRestDropped) {
  constexpr std::size_t chunk = 64;
  // Larger than the chunk of 64, so the limit is reached only after the buffer has grown.
  constexpr std::size_t limit = 100;
  std::string const at = text_of('a', limit), over = text_of('o', 1000);
  struct Case {
    char const* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  };
  // The limit itself is allowed: 100 characters come back whole, while 1000 come back as their
  // first 100 with the mark. The line after a cut one must start cleanly, with nothing of the
  // dropped rest in it.
  std::vector<Case> const cases = {
      {"a line of exactly the limit is whole", {at + "\n", "b\n"}, {at, "b"}},
      {"a long line whose end is in the same read", {over + "\nnext\n"}, {over.substr(0, limit) + "|cut", "next"}},
      {"a long line over many reads, the next line starting in its last read",
       {over, over, over.substr(0, 10) + "\nnext\r\n", "last\n"},
       {over.substr(0, limit) + "|cut", "next", "last"}},
      {"a long line that never ends", {over, over}, {over.substr(0, limit) + "|cut"}},
      {"two long lines in a row", {over + "\n" + over + "\n"}, {over.substr(0, limit) + "|cut", over.substr(0, limit) + "|cut"}},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(all_lines(k.reads, chunk, limit), k.lines);
  }
}

}  // namespace
}  // namespace norvel::test
