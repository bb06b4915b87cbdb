/*
 * Drives the folder pollers through real files, a fake clock and a simulated flow server. A test
 * starts a monitor, waits until its poller pauses, changes the folder and then lets pauses pass
 * one at a time. A new file is announced in one cycle and sent in a later one, once the pending
 * files have stopped changing. The results are read from the console capture and from the bodies
 * the server received. Waiting for the first pause before touching the folder matters, because
 * files present at the start are not reported.
 */
#include "plugins/commands.hpp"
#include "plugins/file_monitor/plugin.hpp"

#include "nlohmann/json.hpp"
#include "sim/flows/flow_server.hpp"
#include "unit/plugins/plugin_fixture.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace norvel::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_text;

class Poller : public test::PluginFixture {
 protected:
  // The base address has to be in place before a monitor starts, so that its batches reach this
  // server.
  Poller() {
    api_base_ = server_.base_url();
    sign_in("u1");
  }

  // Creates the configuration through the same command the application uses. A value must be
  // returned, which rules out ASSERT here: a failure is recorded and an empty configuration goes
  // back, so the test runs on.
  common::MonitorConfig start(std::string name, fs::path const& dir,
                              std::vector<std::string> types = {"txt"}) {
    auto c =
        run(create_monitor_config(plugin(), request(std::move(name), dir, true, std::move(types))));
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : common::MonitorConfig{};
  }
  // Every running poller is in its pause; let one pause pass and wait until they all pause again.
  void cycle(std::size_t pollers = 1) {
    // If the clock moved before a poller had begun its pause, that step would be lost on it and
    // the cycle would not happen. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(clock_.wait_for_sleepers(pollers, 10s));
    clock_.advance(2s);
    ASSERT_TRUE(clock_.wait_for_sleepers(pollers, 10s));
  }
  // One inner list for each request, in the order of arrival. Parsing throws if a body is not
  // JSON, so this suits only requests sent by the pollers.
  std::vector<std::vector<std::string>> batches() const {
    std::vector<std::vector<std::string>> out;
    for (auto const& r : server_.requests())
      out.push_back(
          nlohmann::json::parse(r.body)["inputs"]["file_paths"].get<std::vector<std::string>>());
    return out;
  }
  std::string found(fs::path const& p) {
    return "[Monitor] 📄 发现新文件，加入待处理列表: " + p.string();
  }

  sim::FlowServer server_;
};

TEST_F(Poller, NewFilesOfTheWatchedTypesSettleAndGoOutAsOneBatch) {
  auto dir = folder("in");
  write_text(dir / "old.txt", "present at start");
  auto config = start("invoices", dir);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));

  // Two of these qualify: the type is compared without regard to case, so notes.TXT counts as txt.
  // The others fail by type, by lying in a subfolder, and by being a folder despite the name.
  write_text(dir / "new.txt", "a");
  write_text(dir / "notes.TXT", "b");
  write_text(dir / "skip.pdf", "c");
  write_text(dir / "sub" / "deep.txt", "d");
  fs::create_directories(dir / "folder.txt");
  cycle();
  EXPECT_EQ(console_.count_out(found(dir / "new.txt")), 1u);
  EXPECT_EQ(console_.count_out(found(dir / "notes.TXT")), 1u);
  EXPECT_TRUE(server_.requests().empty()) << "nothing goes out in the cycle that found it";

  cycle();
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  EXPECT_EQ(server_.requests()[0].target, "/flow-api/flows/run/" + config.flow_id);
  EXPECT_EQ(server_.requests()[0].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{
                           {(dir / "new.txt").string(), (dir / "notes.TXT").string()}}));
  EXPECT_TRUE(console_.wait_for_out("[Monitor] ✅ 批量处理完成，共 2 个文件"));
  EXPECT_EQ(console_.count_out("║ [Monitor] 📁 文件已稳定，开始批量处理"), 1u);
  EXPECT_EQ(console_.count_out("║ 稳定文件数量: 2"), 1u);

  cycle();
  cycle();
  EXPECT_EQ(server_.requests().size(), 1u) << "sent files are not sent again";
}

TEST_F(Poller, OneGrowingFileHoldsBackTheWholeBatch) {
  auto dir = folder("in");
  start("a", dir);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  // Written in reverse order of name; the batch expected below is sorted by name, so it does not
  // depend on which file came first.
  write_text(dir / "b-steady.txt", "x");
  write_text(dir / "a-growing.txt", "x");
  cycle();
  std::string content = "x";
  // The file is 1 byte when found and then 5, 9, 13 and 17 bytes at the four looks that follow, so
  // it never rests between two of them. The first cycle after the loop sees 17 bytes again and
  // releases both files.
  for (int i = 0; i < 4; ++i) {
    content += "more";
    write_text(dir / "a-growing.txt", content);
    cycle();
  }
  EXPECT_TRUE(server_.requests().empty());
  cycle();
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{
                           {(dir / "a-growing.txt").string(), (dir / "b-steady.txt").string()}}));
}

TEST_F(Poller, AFailedBatchIsDroppedAndAReturningFileIsNewAgain) {
  auto dir = folder("in");
  server_.set_run_reply({500, "boom", "text/plain", {}, false});
  start("a", dir);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  write_text(dir / "f.txt", "x");
  cycle();
  cycle();
  ASSERT_TRUE(console_.wait_for_out(
      "[Monitor] ❌ 批量处理失败: API调用失败，状态码: 500 Internal Server Error, 响应: boom"));
  // The file still lies in the folder, yet it is neither pending nor new any more, so further
  // cycles leave it alone.
  cycle();
  cycle();
  EXPECT_EQ(server_.requests().size(), 1u) << "no retry";

  server_.set_run_reply({200, "{}", "application/json", {}, false});
  fs::remove(dir / "f.txt");
  // The poller needs one look at the folder without the file to forget it. Written back before
  // that, the path would still be a known one and would not be sent.
  cycle();
  write_text(dir / "f.txt", "again");
  cycle();
  cycle();
  ASSERT_TRUE(server_.wait_for_requests(2, 10s));
  EXPECT_EQ(batches().back(), std::vector<std::string>{(dir / "f.txt").string()});
}

TEST_F(Poller, APendingFileThatVanishesIsStillSent) {
  auto dir = folder("in");
  start("a", dir);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  write_text(dir / "gone.txt", "x");
  cycle();
  // The file is already pending, and its absence at the next look counts as no change, so its path
  // goes out although nothing is there.
  fs::remove(dir / "gone.txt");
  cycle();
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{(dir / "gone.txt").string()}}));
}

TEST_F(Poller, AFolderThatAppearsLaterIsWatched) {
  auto dir = root() / "later";
  start("a", dir);
  EXPECT_EQ(console_.err_lines(),
            std::vector<std::string>{"[Monitor] 监控目录 '" + dir.string() +
                                     "' 不存在或无法访问: No such file or directory (os error 2)"});
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  // One cycle passes with the folder still missing, which shows that the poller outlives that
  // state. The write below then creates the folder together with the file, and the file counts as
  // new.
  cycle();
  write_text(dir / "x.txt", "x");
  cycle();
  cycle();
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{(dir / "x.txt").string()}}));
}

TEST_F(Poller, AWatchedFolderReplacedByALinkIsNotFollowed) {
  auto dir = folder("watched");
  auto elsewhere = folder("elsewhere");
  start("a", dir);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  fs::rename(dir, root() / "moved-away");
  fs::create_directory_symlink(elsewhere, dir);
  write_text(elsewhere / "secret.txt", "x");
  // Two cycles would be enough to find and send a file, so three leave room for a late discovery
  // to show.
  cycle();
  cycle();
  cycle();
  EXPECT_EQ(console_.count_out(found(dir / "secret.txt")), 0u);
  EXPECT_TRUE(server_.requests().empty());

  // A folder put back in its place is watched again.
  fs::remove(dir);
  // Removing the link left its target untouched. The real folder now has back.txt in it before the
  // poller looks again, and the file is still treated as new.
  fs::create_directories(dir);
  write_text(dir / "back.txt", "x");
  cycle();
  cycle();
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{(dir / "back.txt").string()}}));
}

TEST_F(Poller, AFolderNamedByALinkIsFollowedOnlyToWhereItLedAtTheStart) {
  auto target = folder("target");
  auto other = folder("other");
  auto link = root() / "link";
  fs::create_directory_symlink(target, link);
  start("a", link);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  write_text(target / "one.txt", "x");
  cycle();
  cycle();
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  // The paths sent keep the link's name as the user gave it, not the folder it leads to.
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{(link / "one.txt").string()}}));

  fs::remove(link);
  fs::create_directory_symlink(other, link);
  write_text(other / "two.txt", "x");
  cycle();
  cycle();
  cycle();
  EXPECT_EQ(server_.requests().size(), 1u) << "the link now leads elsewhere";
}

TEST_F(Poller, TwentyThousandNewFilesCostAFewCycles) {
  auto dir = folder("many");
  start("a", dir);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  constexpr int files = 20'000;
  for (int i = 0; i < files; ++i) write_text(dir / ("f" + std::to_string(i) + ".txt"), "x");
  auto const began = std::chrono::steady_clock::now();
  cycle();
  auto const found_all = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(console_.count_out(found(dir / "f19999.txt")), 1u);
  // The second step is done by hand, since cycle() would wait only 10 s for the next pause, and
  // the pause may come late with a batch of this size.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 60s));
  clock_.advance(2s);
  // The batch of all of them is started in the next cycle (what the flow server makes of a body
  // that large is not this test's matter).
  ASSERT_TRUE(console_.wait_for_out("║ 稳定文件数量: 20000", 1, 60s));
  auto const took = std::chrono::steady_clock::now() - began;
  auto const ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // Each file is looked at a few times; a cost that grows with the square of their number took
  // minutes here.
  EXPECT_LT(took, 30s) << ms(took) << " ms, " << ms(found_all) << " ms of them to find them";
  std::cout << "20000 new files: found in " << ms(found_all) << " ms, batched after " << ms(took) << " ms\n";
}

TEST_F(Poller, TwoConfigurationsOfOneFolderSendToTheirOwnFlows) {
  auto dir = folder("in");
  auto one = start("one", dir);
  auto two = start("two", dir);
  ASSERT_TRUE(clock_.wait_for_sleepers(2, 10s));
  write_text(dir / "x.txt", "x");
  cycle(2);
  cycle(2);
  ASSERT_TRUE(server_.wait_for_requests(2, 10s));
  // The two pollers send independently, so the order of arrival is open and a set is compared.
  std::set<std::string> targets;
  for (auto const& r : server_.requests()) targets.insert(r.target);
  EXPECT_EQ(targets, (std::set<std::string>{"/flow-api/flows/run/" + one.flow_id,
                                            "/flow-api/flows/run/" + two.flow_id}));
}

TEST_F(Poller, AStoppedPollerEndsAfterItsPauseAndNeverSendsItsPendingFiles) {
  auto dir = folder("in");
  auto config = start("a", dir);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  write_text(dir / "x.txt", "x");
  cycle();
  ASSERT_EQ(console_.count_out(found(dir / "x.txt")), 1u);

  auto off = run(toggle_config_enabled(plugin(), config.id, false));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->active_monitors, 0u);
  // Switching off does not cut the pause short: the thread notices it only when the pause is over.
  // cycle() cannot be used, as it would wait for a poller that no longer pauses again.
  clock_.advance(2s);
  EXPECT_TRUE(console_.wait_for_out("[Monitor] 轮询线程停止: " + dir.string()));
  EXPECT_EQ(clock_.sleepers(), 0u);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Poller, ASignOutEndsTheUsersPollersAndTheNextUserNeverSendsTheirPaths) {
  auto a_dir = folder("a");
  start("a", a_dir);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  write_text(a_dir / "a.txt", "a");
  cycle();
  ASSERT_EQ(console_.count_out(found(a_dir / "a.txt")), 1u) << "pending when A signs out";

  // What the sign-out command does once the record is gone.
  sign_out();
  run(stop_all_file_monitors(plugin()));
  EXPECT_EQ(console_.count_out("[Monitor] 已停止轮询监控目录: '" + a_dir.string() + "'"), 1u);

  sign_in("u2", "tok-b");
  auto b_dir = folder("b");
  start("b", b_dir);
  clock_.advance(2s);
  // The first poller must have ended before a sleeper is awaited below, or its own pause could be
  // taken for that of the second.
  EXPECT_TRUE(console_.wait_for_out("[Monitor] 轮询线程停止: " + a_dir.string()));
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  write_text(b_dir / "b.txt", "b");
  write_text(a_dir / "later.txt", "a");
  cycle();
  cycle();
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  auto const requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{(b_dir / "b.txt").string()}}));
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok-b");
}

}  // namespace
}  // namespace norvel::plugins
