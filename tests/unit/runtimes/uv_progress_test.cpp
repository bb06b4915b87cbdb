// Turning uv's standard error into percentages, and quoting its tail.
#include "runtime_manager/python_bootstrap.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvel::runtimes {
namespace {

using ::testing::ElementsAre;

TEST(UvProgress, LineRules) {
  struct Case {
    std::string line;
    std::optional<uint32_t> percent;
  } const cases[] = {
      {"Downloading cpython-3.11 (download) 9.5 MiB / 19 MiB", 49},  // size before keyword
      {"  1.5GB/3GB", 49},
      {"100 KiB / 1 MiB", 9},
      {"512 KiB / 0 B Downloading", 30},  // a bare B is no unit
      {"5 MB / 0 MB Downloaded", 75},     // a total of 0 leaves the keywords
      {"30 MiB / 19 MiB", 99},            // clamped
      {"Installed Python 3.11.14 in 2s", 99},
      {"downloading lower case", std::nullopt},
      {"Resolving", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(uv_line_percent(c.line), c.percent) << c.line;
  EXPECT_EQ(uv_line_percent("9.5 MiB / 19 MiB Downloading", false), 30u);
}

TEST(UvProgress, TailCountsCharactersNotBytes) {
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "错";
  std::string const tail = tail_chars(chinese, 500);
  EXPECT_EQ(tail.size(), 1500u);
  EXPECT_EQ(tail_chars("short", 500), "short");
  EXPECT_EQ(tail_chars("abc错误", 2), "错误");
}

struct Parsed {
  std::string text;
  std::vector<uint32_t> sent;
};

boost::asio::awaitable<void> read_all(boost::asio::posix::stream_descriptor stream, std::shared_ptr<BootstrapProgress> p,
                                      std::string& text) {
  text = co_await parse_uv_progress(std::move(stream), std::move(p));
}

boost::asio::awaitable<void> collect(PercentQueue::Receiver& rx, std::vector<uint32_t>& out) {
  while (auto v = co_await rx.receive()) out.push_back(*v);
}

// Feeds `bytes` through a pipe into the reader, with the run's highest value starting at `highest`.
Parsed parse(std::string const& bytes, uint32_t highest = 5) {
  boost::asio::io_context io;
  boost::asio::readable_pipe reading(io);
  boost::asio::writable_pipe writing(io);
  boost::asio::connect_pipe(reading, writing);
  boost::asio::write(writing, boost::asio::buffer(bytes));
  writing.close();

  auto queue = PercentQueue::make(io.get_executor(), 0);
  auto progress = std::make_shared<BootstrapProgress>(std::move(queue.first));
  progress->highest_percent = highest;
  Parsed out;
  boost::asio::posix::stream_descriptor stream(io, reading.release());
  boost::asio::co_spawn(io, read_all(std::move(stream), std::move(progress), out.text), boost::asio::detached);
  boost::asio::co_spawn(io, collect(queue.second, out.sent), boost::asio::detached);
  io.run();
  return out;
}

TEST(UvProgress, ReaderSendsOnlyNewHighs) {
  std::string const stderr_text =
      "Searching\r\nDownloading cpython-3.11 (download)\r9.5 MiB / 19 MiB\r16 MiB / 19 MiB\n"
      "Downloaded cpython-3.11\n\nInstalled Python 3.11.14\n";
  auto fresh = parse(stderr_text);
  EXPECT_EQ(fresh.text, stderr_text);
  // "Downloaded" (75) comes after 83 and is not sent.
  EXPECT_THAT(fresh.sent, ElementsAre(30, 49, 83, 99));

  // An earlier attempt of the run got to 50: nothing until a line passes it.
  auto later = parse(stderr_text, 50);
  EXPECT_THAT(later.sent, ElementsAre(83, 99));

  // A last line without its end counts by its words only.
  auto unended = parse("512 KiB / 1 MiB Downloading");
  EXPECT_THAT(unended.sent, ElementsAre(30));
}

TEST(UvProgress, ChunksAreDecodedOnTheirOwn) {
  // A three-byte character across the 1024-byte read boundary becomes replacement characters.
  std::string bytes(1023, 'a');
  bytes += "错\n";
  auto out = parse(bytes);
  EXPECT_EQ(out.text.substr(0, 1023), std::string(1023, 'a'));
  EXPECT_NE(out.text.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(out.text.find("错"), std::string::npos);
}

}  // namespace
}  // namespace norvel::runtimes
