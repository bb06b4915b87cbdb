// A server child that ended is held until it is terminated, so the group kill of its end can reach
// only what the child itself started.
#include "platform/child_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace norvel::platform {
namespace {

// The state letter of /proc/<pid>/stat, or none when no process has that number.
std::optional<char> proc_state_of(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  auto const close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

bool proc_living(long pid) {
  auto s = proc_state_of(pid);
  return s && *s != 'Z' && *s != 'X';
}

template <class Condition>
bool holds_within(std::chrono::seconds limit, Condition done) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ChildEnd, AnEndedChildKeepsItsNumberUntilTerminatedAndItsHelpersGoWithIt) {
  boost::asio::io_context io;
  // The shell leaves a helper in its process group and ends at once.
  auto child = spawn_child_process({"/bin/sh", {"-c", "sleep 300 & echo $!; exit 0"}, {}, "/"}, io.get_executor());
  ASSERT_TRUE(child) << child.error().message;
  long const pid = (*child)->pid();
  std::string out;
  auto reader = (*child)->take_stdout();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::array<char, 256> buffer{};
        while (out.find('\n') == std::string::npos) {
          auto n = co_await reader->read_some(buffer);
          if (!n || *n == 0) co_return;
          out.append(buffer.data(), *n);
        }
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(60));
  ASSERT_NE(out.find('\n'), std::string::npos) << "the shell did not name its helper";
  long const helper = std::stol(out);

  ASSERT_TRUE(holds_within(std::chrono::seconds(60), [&] {
    auto ended = (*child)->has_exited();
    return ended && *ended;
  }));
  // Seen ended, yet still holding its number: nothing else can be given it, its group included.
  EXPECT_EQ(proc_state_of(pid), 'Z');
  EXPECT_TRUE(proc_living(helper));

  ASSERT_TRUE((*child)->terminate());
  EXPECT_EQ(proc_state_of(pid), std::nullopt);
  EXPECT_TRUE(holds_within(std::chrono::seconds(60), [&] { return !proc_living(helper); })) << "the helper outlived its server";
  // Collected now: a second end sends nothing to a number that is no longer the child's.
  EXPECT_TRUE((*child)->terminate());
  auto again = (*child)->has_exited();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace norvel::platform
