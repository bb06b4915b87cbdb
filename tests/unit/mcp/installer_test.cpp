// Package installs from a loopback HTTP server: events in order, the folder, store and start.
#include "mcp/installer.hpp"
#include "runtime/fake_clock.hpp"
#include "sim/downloads/archive_builder.hpp"
#include "sim/downloads/download_server.hpp"
#include "support/log_capture.hpp"
#include "unit/mcp/mcp_fixture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <stdexcept>

namespace norvel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds zip packages in memory, serves them from a local HTTP server and runs whole installs on
// them. The outcome is read from the progress events that the host collects, then from the server
// folder, the store and the manager. A route has to be set before install() asks for it. Events
// pile up over all installs of a test, so tests with several look at the last event, filter by
// task or count from an earlier size. Two tests swap in their own unpacking or download step to
// bring about failures and timings that the server cannot.
class InstallerTest : public McpTest {
 protected:
  // Everything lies under one top folder "pkg/", which the installer has to strip, as the tests
  // look for mcp.json directly in the server's folder. The ${MCP_DIR} in the arguments is plain
  // text here and must be filled in before the start. The extra option steers how the fake server
  // behaves.
  static std::string package(std::string const& name, std::string const& extra_option = "--tools=echo") {
    json manifest = {{"name", name},
                     {"display_name", "Zip server"},
                     {"launch", {{"command", "python3"}, {"args", {"${MCP_DIR}/server.py", extra_option}}}}};
    return make_zip({folder_item("pkg/"), file_item("pkg/mcp.json", manifest.dump()),
                     file_item("pkg/server.py", file_text(fixture_script())), file_item("pkg/data/readme.txt", "hi")});
  }
  // Comes back when the install has ended, good or bad. Nothing is returned, so a failure shows
  // only in the events.
  void install(std::string task, std::string path) {
    mcp::McpInstallRequest request{.task_id = std::move(task), .url = server_.base_url() + path, .env_values = {{"TOKEN", "v"}}};
    run(mcp::install_from_url(std::move(request)));
  }
  std::vector<json> events() const { return host_->payloads("mcp:install-progress"); }
  static std::string steps(std::vector<json> const& evs) {
    std::string out;
    for (auto const& e : evs) out += (out.empty() ? "" : ",") + e["step"].get<std::string>();
    return out;
  }

  DownloadServer server_;
};

TEST_F(InstallerTest, APackageIsUnpackedStoredStartedAndAnnounced) {
  server_.route("/p.zip", CannedResponse::ok(package("zipsrv")));
  LogCapture log;
  install("hash-1", "/p.zip");
  auto evs = events();
  // The checks below need five events: the one for 0%, at least one more percentage, and the three
  // closing steps. With fewer, the indexes counted from the end would overlap the downloads.
  ASSERT_GE(evs.size(), 5u);
  EXPECT_EQ(evs.front(), (json{{"task_id", "hash-1"}, {"name", ""}, {"step", "downloading"}, {"message", "正在下载 0%"},
                               {"pct", 0}, {"done", false}, {"error", false}}));
  std::uint64_t last_pct = 0;
  // Leaves out the first event and the last three, which are compared on their own. With exactly
  // five events, only index 1 is visited.
  for (std::size_t i = 1; i + 3 < evs.size(); ++i) {
    EXPECT_EQ(evs[i]["step"], "downloading");
    last_pct = evs[i]["pct"].get<std::uint64_t>();
    EXPECT_EQ(evs[i]["message"], fmt::format("正在下载 {}%", last_pct));
  }
  // The download's percentage ends at 99 even though the whole body has arrived; the install as a
  // whole is not finished yet.
  EXPECT_EQ(last_pct, 99u);
  auto const n = evs.size();
  // This event has no "pct" key at all, whereas the final one has it as null. The comparison tells
  // the two apart.
  EXPECT_EQ(evs[n - 3], (json{{"task_id", "hash-1"}, {"name", "zipsrv"}, {"step", "extracting"}, {"message", "正在解压..."},
                              {"done", false}, {"error", false}}));
  EXPECT_EQ(evs[n - 2]["step"], "registering");
  EXPECT_FALSE(evs[n - 2].contains("pct"));
  EXPECT_EQ(evs[n - 1], (json{{"task_id", "hash-1"}, {"name", "zipsrv"}, {"step", "done"}, {"message", "安装完成"},
                              {"pct", nullptr}, {"done", true}, {"error", false}}));

  EXPECT_TRUE(fs::exists(server_dir("zipsrv") / "mcp.json"));
  EXPECT_EQ(file_text(server_dir("zipsrv") / "data" / "readme.txt"), "hi");
  auto stored = mcp::load_mcp_store().mcps.at("zipsrv");
  // The task id of the request is what ends up as the market hash in the store.
  EXPECT_EQ(stored.market_hash, "hash-1");
  EXPECT_EQ(stored.display_name, "Zip server");
  EXPECT_EQ(stored.env, (std::map<std::string, std::string>{{"TOKEN", "v"}}));
  EXPECT_TRUE(stored.auto_start);
  EXPECT_EQ(with_manager([](mcp::McpManager& m) { return mcp::mcp_status_texts(m).at("zipsrv"); }), "running");
  EXPECT_TRUE(log.contains("[MCP-Install] 开始安装: task_id=hash-1, url=" + server_.base_url() + "/p.zip"));
  EXPECT_TRUE(log.contains("[MCP-Install] manifest: name=zipsrv, command=python3"));
  EXPECT_TRUE(log.contains("[MCP-Install] 'zipsrv' 启动成功"));
  EXPECT_TRUE(wait_until([&] { return syncs_->load() == 1; }));
  // The name must be given back at the end, or a later install of the same server would be
  // refused.
  EXPECT_FALSE(mcp::installing_mcps().contains("zipsrv"));
  EXPECT_FALSE(server_.requests().front().authorization);
}

// Two packages from different tasks carry the same name in their manifest, and it is this name
// that makes the second replace the first.
TEST_F(InstallerTest, ReinstallingReplacesTheRunningServer) {
  server_.route("/v1.zip", CannedResponse::ok(package("same", "--tools=one")));
  // A chunked body has no declared length, so no percentage can be worked out.
  server_.route("/v2.zip", CannedResponse::chunked_body(package("same", "--tools=two")));
  install("h1", "/v1.zip");
  auto const first = with_manager([](mcp::McpManager& m) { return m.servers.at("same").child->pid(); });
  install("h2", "/v2.zip");
  // Without a length every download event shows 0.
  for (auto const& e : events())
    if (e["step"] == "downloading" && e["task_id"] == "h2") {
      EXPECT_EQ(e["pct"], 0);
    }
  EXPECT_EQ(events().back()["step"], "done");
  auto const [pid, tools] = with_manager([](mcp::McpManager& m) {
    return std::make_pair(m.servers.at("same").child->pid(), m.tool_index);
  });
  EXPECT_NE(pid, first);
  // The whole index is compared, so the old version's tool "one" must be gone, not just "two"
  // added.
  EXPECT_EQ(tools, (std::unordered_map<std::string, std::string>{{"two", "same"}}));
  EXPECT_EQ(mcp::load_mcp_store().mcps.at("same").market_hash, "h2");
}

TEST_F(InstallerTest, ThePackageGoesToAPrivateFileAndNothingOfItStaysAfterACutDownload) {
  fs::path const mcps = config_dir() / "mcps";
  // What a run that ended half-way through a download left behind.
  fs::create_directories(mcps / ".download.partial-0badc0de");
  std::ofstream(mcps / ".download.partial-0badc0de" / "package.zip") << "half";
  fs::permissions(mcps / ".download.partial-0badc0de", fs::perms::owner_all, fs::perm_options::replace);
  auto const pkg = package("cutsrv");
  // Declares twice the bytes it sends, so the connection ends halfway and the download must count
  // as failed.
  server_.route("/cut.zip", CannedResponse::declaring(2 * pkg.size(), pkg));
  server_.route("/whole.zip", CannedResponse::ok(pkg));
  // Shared with the hook by value, because the hook is stored in the host and must not refer to a
  // local of this test.
  auto sizes = std::make_shared<std::vector<std::uint64_t>>();
  host_->on_emit = [sizes, mcps](std::string const& event, json const& e) {
    // The event for 0% is passed over, since it may come before the download area is there.
    if (event != "mcp:install-progress" || e["step"] != "downloading" || e["pct"] == 0) return;
    std::vector<fs::path> areas;
    for (auto const& entry : fs::directory_iterator(mcps))
      if (entry.path().filename().string().starts_with(".")) areas.push_back(entry.path());
    // One hidden folder means that the leftover is already gone while the new download runs. A
    // failing ASSERT leaves only this lambda, not the test, and here it keeps areas[0] from being
    // read on an empty list.
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_TRUE(areas[0].filename().string().starts_with(".download.partial-")) << areas[0];
    EXPECT_NE(areas[0].filename(), ".download.partial-0badc0de");
    // Only the owner may enter the folder, so other users of the machine cannot read or swap the
    // package.
    EXPECT_EQ(fs::status(areas[0]).permissions(), fs::perms::owner_all);
    sizes->push_back(fs::file_size(areas[0] / "package.zip"));
  };
  install("cut", "/cut.zip");
  EXPECT_EQ(events().back()["step"], "error");
  EXPECT_THAT(events().back()["message"].get<std::string>(), StartsWith("下载流错误: "));
  install("whole", "/whole.zip");
  EXPECT_EQ(events().back()["step"], "done");
  // The whole body was in the file when its progress was told: the cut download's chunks came too
  // close together to be told, the whole one's last percentage always is.
  ASSERT_FALSE(sizes->empty());
  for (auto const size : *sizes) EXPECT_EQ(size, pkg.size());
  for (auto const& entry : fs::directory_iterator(mcps))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  EXPECT_TRUE(fs::exists(server_dir("cutsrv") / "mcp.json"));
}

// Each case breaks the install at a different stage, from the HTTP status to the unpacking, and
// each has to end in the same way.
TEST_F(InstallerTest, FailuresEndInOneErrorEvent) {
  server_.route("/nomanifest.zip", CannedResponse::ok(make_zip({file_item("readme.txt", "x")})));
  server_.route("/dots.zip", CannedResponse::ok(package("..")));
  server_.route("/slash.zip", CannedResponse::ok(package("a\\b")));
  server_.route("/notzip", CannedResponse::ok("plain text"));
  server_.route("/huge.zip", CannedResponse::declaring(1'000'000'000'000'000, package("huge")));
  server_.route("/throws.zip", CannedResponse::ok(package("thrower")));
  auto s = mcp::mcp_services();
  // Stands in for the unpacking in all cases. The throw checks that an exception also becomes an
  // error event. The other message should not turn up: the two bad names have to be refused before
  // a folder is touched.
  s.extract_package = [](fs::path const&, fs::path const& dir) -> Result<void> {
    if (dir.filename() == "thrower") throw std::runtime_error("disk on fire");
    return fail(std::string("not reached"));
  };
  mcp::set_mcp_services(s);
  struct Case {
    std::string path;
    std::string name;
    std::string message;  // its beginning
  };
  // The name stays empty while the manifest has not been read. From then on it is the manifest's
  // name, even one refused as a folder name such as "..".
  std::vector<Case> const cases = {
      {"/missing.zip", "", "下载失败: HTTP 404 Not Found"},
      {"/nomanifest.zip", "", "zip 中未找到 mcp.json"},
      {"/notzip", "", "无效的 zip 文件: "},
      {"/dots.zip", "..", "无法确定 MCP 目录"},
      {"/slash.zip", "a\\b", "无法确定 MCP 目录"},
      {"/huge.zip", "", "下载失败: 内容长度 1000000000000000 字节超出上限 "},
      {"/throws.zip", "thrower", "安装失败: disk on fire"},
  };
  for (auto const& c : cases) {
    auto const before = events().size();
    install("t", c.path);
    auto evs = events();
    ASSERT_GT(evs.size(), before) << c.path;
    // Counts only this case's events, from the size taken before the install, as the list still
    // holds those of earlier cases.
    auto const finals = std::count_if(evs.begin() + before, evs.end(), [](json const& e) { return e["done"] == true; });
    EXPECT_EQ(finals, 1) << c.path;
    auto const& last = evs.back();
    EXPECT_EQ(last["step"], "error") << c.path;
    EXPECT_EQ(last["name"], c.name) << c.path;
    EXPECT_THAT(last["message"].get<std::string>(), StartsWith(c.message)) << c.path;
    EXPECT_EQ(last["done"], true);
    EXPECT_EQ(last["error"], true);
    EXPECT_TRUE(last["pct"].is_null());
  }
  // The downloads went to a folder of the MCP folder; nothing of them, nor any server folder, stays.
  EXPECT_TRUE(fs::is_empty(config_dir() / "mcps"));
  EXPECT_TRUE(mcp::load_mcp_store().mcps.empty());
  EXPECT_FALSE(mcp::installing_mcps().contains("thrower"));
  // Nothing changed, so nothing may be published.
  EXPECT_EQ(syncs_->load(), 0);
}

TEST_F(InstallerTest, AnInstallUnderWayRefusesASecondOneOfTheSameName) {
  server_.route("/p.zip", CannedResponse::ok(package("busy")));
  // Plays the part of another install that has already taken the name.
  ASSERT_TRUE(mcp::installing_mcps().try_insert("busy"));
  install("second", "/p.zip");
  EXPECT_EQ(events().back()["message"], "'busy' 正在安装中");
  EXPECT_EQ(events().back()["name"], "busy");
  // The refused install must not free the name: the entry belongs to the one that put it in.
  EXPECT_TRUE(mcp::installing_mcps().contains("busy"));
  // The set is shared by the whole process, so the name has to be taken out by hand or it would
  // stay taken for later tests.
  mcp::installing_mcps().remove("busy");
  EXPECT_FALSE(fs::exists(server_dir("busy")));
}

TEST_F(InstallerTest, AServerThatFailsToStartIsStillInstalledAndTheLastEventSaysSo) {
  // The server exits as soon as the handshake begins.
  server_.route("/p.zip", CannedResponse::ok(package("broken", "--crash-on=initialize")));
  LogCapture log;
  install("hb", "/p.zip");
  auto const evs = events();
  // The failed start must not add a second closing event after a "done": there is one end, and it
  // is the error.
  EXPECT_EQ(std::count_if(evs.begin(), evs.end(), [](json const& e) { return e["done"] == true; }), 1);
  auto const& last = evs.back();
  EXPECT_EQ(last["step"], "error");
  EXPECT_EQ(last["name"], "broken");
  EXPECT_EQ(last["error"], true);
  EXPECT_EQ(last["done"], true);
  EXPECT_THAT(last["message"].get<std::string>(), StartsWith("已安装，但启动失败: initialize failed: "));
  EXPECT_TRUE(log.contains("[MCP-Install] 'broken' 启动失败（status 已落盘）: initialize failed: "));
  // The server stays in the store with auto start on although its start failed; only its runtime
  // status says "failed".
  EXPECT_TRUE(mcp::load_mcp_store().mcps.at("broken").auto_start);
  EXPECT_EQ(mcp::read_runtime_status("broken"), "failed");
  // An installed server is a change even if it does not run, so it is published once.
  EXPECT_TRUE(wait_until([&] { return syncs_->load() == 1; }));
}

// A gigabyte in 8 KiB chunks gives a percentage step every 1300 chunks: events come at most one per
// step and one per interval, and the install's last event is the failure, once.
TEST_F(InstallerTest, DownloadProgressIsThrottledAndTheLastEventAlwaysComes) {
  // Static because the services keep its address, which must stay valid after this test's locals
  // are gone.
  static runtime::FakeClock clock;
  download_ = [](std::string, mcp::DownloadProgress progress, fs::path, bool) -> boost::asio::awaitable<Result<std::uint64_t>> {
    constexpr std::uint64_t total = std::uint64_t{1} << 30;
    constexpr int chunks = 131072;
    for (int i = 1; i <= chunks; ++i) {
      // The first half arrives slowly (about 0.4 s per step), the second within 70 ms.
      clock.advance(std::chrono::microseconds(i <= chunks / 2 ? 300 : 1));
      // The division is exact, 8192 bytes a chunk, so the last call reports the full total just
      // before the failure.
      progress(std::uint64_t(i) * (total / chunks), total);
    }
    co_return fail(std::string("下载流错误: connection reset"));
  };
  timings_.progress_interval = std::chrono::milliseconds(100);
  apply_services();
  // Copied after apply_services(), so that the fake download and the new interval are in the copy
  // and only the clock changes.
  auto s = mcp::mcp_services();
  s.clock = &clock;
  mcp::set_mcp_services(s);
  install("big", "/big.zip");
  auto const evs = events();
  ASSERT_GE(evs.size(), 2u);
  std::vector<std::uint64_t> pcts;
  for (std::size_t i = 0; i + 1 < evs.size(); ++i) {
    ASSERT_EQ(evs[i]["step"], "downloading") << evs[i].dump();
    EXPECT_FALSE(evs[i]["done"].get<bool>());
    pcts.push_back(evs[i]["pct"].get<std::uint64_t>());
  }
  // Strictly rising: the same percentage may not be told twice.
  for (std::size_t i = 1; i < pcts.size(); ++i) EXPECT_GT(pcts[i], pcts[i - 1]);
  // About one per step in the slow half, at most one in the fast half.
  EXPECT_GE(pcts.size(), 45u);
  // Percentages over 50 all fall into the fast half, which is shorter than the interval, so there
  // is room for one event there at the most.
  EXPECT_LE(std::count_if(pcts.begin(), pcts.end(), [](std::uint64_t p) { return p > 50; }), 1);
  EXPECT_EQ(evs.back(), (json{{"task_id", "big"}, {"name", ""}, {"step", "error"}, {"message", "下载流错误: connection reset"},
                              {"pct", nullptr}, {"done", true}, {"error", true}}));
}

}  // namespace
}  // namespace norvel::test
