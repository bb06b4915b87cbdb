/*
 * Checks that a thread name is cut to at most 15 bytes without splitting a UTF-8 character, and
 * that naming the calling thread applies the same limit.
 */
#include "platform/thread_name.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadName, CutToWhatTheSystemKeeps) {
  struct Case {
    char const* name;
    char const* kept;
  } const cases[] = {
      {"pty-reader", "pty-reader"},
      {"norvel-blocking", "norvel-blocking"},          // exactly 15 bytes
      {"pty-keeper-windirect", "pty-keeper-wind"},
      {"ace-workdir-1\xe6\xb5\x8b", "ace-workdir-1"},  // a 3-byte character would straddle byte 15
      {"ace-flow-\xe6\xb5\x8b\xe8\xaf\x95", "ace-flow-\xe6\xb5\x8b\xe8\xaf\x95"},  // 15 bytes, whole characters
      {"", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(norvel::platform::cut_thread_name(c.name), c.kept) << c.name;
}

TEST(ThreadName, NamesTheCallingThread) {
  std::string seen;
  // A thread of its own keeps the test runner's name unchanged; seen may be read only after the
  // join.
  std::thread t([&] {
    norvel::platform::set_current_thread_name("ace-cleanup-flow-42");
    seen = norvel::platform::current_thread_name();
  });
  t.join();
  EXPECT_EQ(seen, "ace-cleanup-flo");
}

}  // namespace
