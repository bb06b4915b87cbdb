// Children started with piped streams hold their three streams and nothing else of this process.
#include "platform/child_process.hpp"
#include "platform/piped_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace norvel::platform {
namespace {

// A socket, as the networking library opens it, and a pipe, both without close-on-exec.
class InheritableDescriptors {
 public:
  InheritableDescriptors() {
    fds_[0] = ::socket(AF_INET, SOCK_STREAM, 0);
    int p[2] = {-1, -1};
    (void)::pipe(p);
    fds_[1] = p[0];
    fds_[2] = p[1];
  }
  ~InheritableDescriptors() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  bool open() const { return fds_[0] >= 0 && fds_[1] >= 0 && fds_[2] >= 0; }

 private:
  std::array<int, 3> fds_{};
};

// The shell lists its own descriptors from a child of its own, so the listing's folder handle
// is not among them.
constexpr char const* kListOwnDescriptors = "ls /proc/$$/fd; true";

std::vector<std::string> words(std::string const& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), {}};
}

std::vector<std::string> const kStandardStreams{"0", "1", "2"};

TEST(ChildDescriptors, AHelperProgramHoldsOnlyItsStreams) {
  InheritableDescriptors inherited;
  ASSERT_TRUE(inherited.open());
  auto child = spawn_piped({"/bin/sh", {"-c", kListOwnDescriptors}, {}});
  ASSERT_TRUE(child) << child.error().message;
  std::string out;
  for (;;) {
    auto next = (*child)->next_output(out, std::chrono::seconds(20));
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_NE(*next, PipedChild::Next::Idle) << "no output within 20 s";
    if (*next == PipedChild::Next::End) break;
  }
  EXPECT_EQ(words(out), kStandardStreams) << out;
}

TEST(ChildDescriptors, AServerChildHoldsOnlyItsStreams) {
  InheritableDescriptors inherited;
  ASSERT_TRUE(inherited.open());
  boost::asio::io_context io;
  auto child = spawn_child_process({"/bin/sh", {"-c", kListOwnDescriptors}, {}, "/"}, io.get_executor());
  ASSERT_TRUE(child) << child.error().message;
  std::string out;
  auto reader = (*child)->take_stdout();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::array<char, 4096> buffer{};
        for (;;) {
          auto n = co_await reader->read_some(buffer);
          if (!n || *n == 0) co_return;
          out.append(buffer.data(), *n);
        }
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(words(out), kStandardStreams) << out;
}

}  // namespace
}  // namespace norvel::platform
