// A session's output file against a command that writes without end: the file stops at its cap
// and says so, the reply says so, and a view still reads what the file kept.
#include "integration/terminal/session_fixture.hpp"
#include "ht_integration/output_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace norvel::terminal {
namespace {

using e2e::session_id_of;
using e2e::SessionTest;

constexpr std::uint64_t kCap = 1 << 20;

class CappedSessionTest : public SessionTest {
 protected:
  CappedSessionTest() : SessionTest(patient(), [](ManagerOptions& o) { o.output_limits.session_bytes = kCap; }) {}
  static TerminalTiming patient() {
    auto t = e2e::short_waits();
    t.command_wait = std::chrono::seconds(60);
    return t;
  }
};

TEST_F(CappedSessionTest, YesLeavesNoMoreThanTheCapOnDiskAndTheReplySaysTheOutputWasCut) {
  std::string const reply = exec({{"command", "timeout 3 yes; echo after-yes"}, {"cwd", work_dir()}});
  std::string const id = session_id_of(reply);
  ASSERT_FALSE(id.empty()) << reply;
  EXPECT_NE(reply.find("\n退出码: 0\n"), std::string::npos) << reply.substr(0, 300);
  EXPECT_TRUE(reply.ends_with(OutputStore::cut_note(kCap))) << reply.substr(0, 200) << "..." << reply.substr(reply.size() - 400);
  EXPECT_NE(reply.find("after-yes"), std::string::npos) << "the reply's tail is the command's last output";

  auto const file = f_.manager()->output_file_path(id).value();
  EXPECT_LE(std::filesystem::file_size(file), kCap);
  std::string const text = test::read_file(file);
  EXPECT_TRUE(text.starts_with("y\ny\n"));
  EXPECT_TRUE(text.ends_with(OutputStore::cut_mark(kCap, false))) << text.substr(text.size() - 300);

  auto viewed = ht_view_output_execute(f_.manager(), {{"ht_session_id", id}, {"range", "1-2"}});
  ASSERT_TRUE(viewed) << viewed.error().message;
  EXPECT_NE(viewed->find("\n--- 内容 ---\n1| y\n2| y\n"), std::string::npos) << *viewed;
}

// Coloured lines arrive in reads that cut their sequences anywhere: none of their bytes is left in
// the file or the reply.
TEST_F(CappedSessionTest, ColouredLinesLeaveNoEscapeBytesWhereverTheReadsCutThem) {
  std::string const reply =
      exec({{"command", "for i in $(seq 1 20000); do printf '\\033[1;3%dmline %d\\033[0m\\n' $((i % 8)) $i; done"},
            {"cwd", work_dir()}});
  std::string const id = session_id_of(reply);
  ASSERT_NE(reply.find("\n退出码: 0\n"), std::string::npos) << reply.substr(0, 300);
  EXPECT_EQ(reply.find('\x1b'), std::string::npos);
  std::string const text = test::read_file(f_.manager()->output_file_path(id).value());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\x1b'), 0);
  EXPECT_TRUE(text.starts_with("line 1\nline 2\n")) << text.substr(0, 100);
  EXPECT_TRUE(text.ends_with("line 19999\nline 20000\n")) << text.substr(text.size() - 100);
}

}  // namespace
}  // namespace norvel::terminal
