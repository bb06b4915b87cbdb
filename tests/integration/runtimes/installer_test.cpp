// Installation runs against the loopback server with small stand-in archives and a stand-in uv:
// the progress records in order, sources falling through, the source cache, and the Python road.
#include "runtime_manager/detector.hpp"
#include "runtime_manager/gate.hpp"
#include "runtime_manager/installer.hpp"
#include "runtime_manager/source_cache.hpp"

#include "runtime/block_on.hpp"
#include "runtime/fake_clock.hpp"
#include "sim/downloads/archive_builder.hpp"
#include "sim/downloads/download_server.hpp"
#include "sim/downloads/https_peer.hpp"
#include "support/log_capture.hpp"
#include "unit/runtimes/fake_gate_host.hpp"
#include "unit/runtimes/runtimes_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace norvel::runtimes {
namespace {

namespace fs = std::filesystem;
using norvel::test::CannedResponse;
using norvel::test::FakeGateHost;
using norvel::test::file_item;
using norvel::test::folder_item;
using norvel::test::LogCapture;
using norvel::test::RuntimesSandbox;
using norvel::test::symlink_item;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string const uv_path = "/astral-sh/uv/releases/latest/download/uv-x86_64-unknown-linux-gnu.tar.gz";
std::string const node_asset = "node-v20.18.0-linux-x64.tar.gz";

struct Record {
  std::string name, stage;
  uint32_t percent;
  uint64_t current, total;
};

class Installer : public ::testing::Test {
 protected:
  Installer() {
    uv_archive = norvel::test::make_tar_gz({folder_item("uv-x86_64-unknown-linux-gnu/"),
                                            file_item("uv-x86_64-unknown-linux-gnu/uv", "#!/bin/sh\nexit 0\n", 0755),
                                            file_item("uv-x86_64-unknown-linux-gnu/uvx", "#!/bin/sh\nexit 0\n", 0755)});
    node_archive = norvel::test::make_tar_gz(
        {folder_item("node-v20.18.0-linux-x64/"), file_item("node-v20.18.0-linux-x64/bin/node", "#!/bin/sh\n", 0755),
         file_item("node-v20.18.0-linux-x64/lib/node_modules/npm/bin/npm-cli.js", "// npm\n", 0755),
         symlink_item("node-v20.18.0-linux-x64/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js")});
    box.set_hosts(default_hosts(), pins());
    // A source that hangs is cut at this limit; the one that works (a few process starts) must
    // finish inside it even on a crowded machine.
    timing.uv_attempt_limit = std::chrono::milliseconds(2500);
  }
  ~Installer() override { rt.shutdown(); }

  nlohmann::json default_hosts() const {
    std::string const base = server.base_url();
    return {{"github_releases", base},  {"github_proxy_a", base},  {"github_proxy_b", base + "/proxy-b"},
            {"nodejs_official", base},  {"npm_mirror_cdn", base},  {"university_mirror", base},
            {"cloud_vendor_mirror", base}};
  }
  // The digests of the stand-in archives, pinned as a build would pin the real ones.
  nlohmann::json pins() const {
    return {{"uv-x86_64-unknown-linux-gnu.tar.gz", sha256_hex(uv_archive)}, {node_asset, sha256_hex(node_archive)}};
  }

  std::string url(std::string const& path) const { return server.base_url() + path; }
  std::string node_url(std::string const& folder) const { return url(folder + "/v20.18.0/" + node_asset); }

  Result<void> install(std::vector<std::string> names, runtime::Clock& clock = runtime::system_clock()) {
    std::vector<DetectedRuntime> list;
    for (auto& n : names) list.push_back(DetectedRuntime{n, n, Missing{}});
    return runtime::block_on(rt, install_runtimes(host, std::move(list), timing, clock));
  }

  std::vector<Record> records(std::string const& name = "") const {
    std::vector<Record> out;
    for (auto const& r : host->progress()) {
      if (!name.empty() && r["name"] != name) continue;
      out.push_back(Record{r["name"], r["stage"], r["percent"], r["current"], r["total"]});
    }
    return out;
  }

  // "downloading 0", "downloading 99", "extracting 0", ... for one runtime.
  std::vector<std::string> stages(std::string const& name) const {
    std::vector<std::string> out;
    for (auto const& r : records(name)) out.push_back(r.stage + " " + std::to_string(r.percent));
    return out;
  }

  RuntimesSandbox box;
  norvel::test::DownloadServer server;
  runtime::Runtime rt;
  std::shared_ptr<FakeGateHost> host = std::make_shared<FakeGateHost>(rt);
  Timing timing;
  std::string uv_archive, node_archive;
};

TEST_F(Installer, BothRuntimesFromTheirFirstSourceWithStepNumbersAndTheCache) {
  server.route(uv_path, CannedResponse::ok(uv_archive));
  server.route("/dist/v20.18.0/" + node_asset, CannedResponse::ok(node_archive));
  box.set_hosts({{"github_releases", server.base_url()}, {"nodejs_official", server.base_url()}}, pins());
  box.add_runtime_python();
  LogCapture log;
  auto result = install({"uv", "node"});
  ASSERT_TRUE(result) << result.error().message;

  for (auto const& r : records()) {
    EXPECT_EQ(r.total, 3u);
    EXPECT_EQ(r.current, r.name == "uv" ? 1u : r.name == "node" ? 2u : 3u) << r.name;
  }
  for (std::string name : {"uv", "node"}) {
    auto s = stages(name);
    ASSERT_GE(s.size(), 4u) << name;
    EXPECT_EQ(s.front(), "downloading 0") << name;
    EXPECT_EQ(s[1], "downloading 99") << name;
    EXPECT_EQ(s[2], "extracting 0") << name;
    EXPECT_EQ(s.back(), "done 100") << name;
  }
  EXPECT_EQ(records().back().name, "python");
  EXPECT_EQ(stages("python"), std::vector<std::string>{"done 100"});

  fs::path const rt_dir = box.runtimes();
  EXPECT_NE(fs::status(rt_dir / "python-executor" / "uv" / "uv").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(RuntimesSandbox::read(rt_dir / "nodejs" / "bin" / "npm"), "// npm\n");
  auto detected = detect_all_runtimes();
  EXPECT_EQ(detected[0].status, RuntimeStatus(Local{rt_dir / "python-executor" / "uv"}));
  EXPECT_EQ(detected[1].status, RuntimeStatus(Local{rt_dir / "nodejs" / "bin"}));

  auto cache = load_source_cache();
  EXPECT_EQ(cache.entries.at("uv").url, url(uv_path));
  EXPECT_EQ(cache.entries.at("node").url, node_url("/dist"));
  EXPECT_TRUE(log.contains("[RuntimeManager] uv 尝试源 [1/1]: " + url(uv_path)));
  EXPECT_TRUE(log.contains("[RuntimeManager] node 安装成功（使用源：" + node_url("/dist") + "）"));
}

TEST_F(Installer, AFailingSourceFallsThroughAndTheGoodOneIsTriedFirstNextTime) {
  box.add_runtime_python();
  RuntimesSandbox::write(box.runtimes() / "nodejs" / "stale", "from before");
  server.route("/binaries/node/v20.18.0/" + node_asset, CannedResponse::ok(node_archive));
  LogCapture log;
  ASSERT_TRUE(install({"node"}));
  // Four entries, the leading folder skipped: the unpacking counts to three of four.
  EXPECT_THAT(stages("node"), ElementsAre("downloading 0", "downloading 99", "extracting 0", "extracting 25",
                                          "extracting 50", "extracting 75", "done 100"));
  EXPECT_TRUE(log.contains("[RuntimeManager] node 源 " + node_url("/dist") + " 失败: 下载失败: HTTP 404 Not Found"));
  // The failed attempt removed the install folder, files from before included.
  EXPECT_FALSE(fs::exists(box.runtimes() / "nodejs" / "stale"));
  EXPECT_TRUE(fs::exists(box.runtimes() / "nodejs" / "bin" / "node"));
  EXPECT_EQ(load_source_cache().entries.at("node").url, node_url("/binaries/node"));

  LogCapture again;
  ASSERT_TRUE(install({"node"}));
  EXPECT_TRUE(again.contains("[RuntimeManager] node 尝试源 [1/4]: " + node_url("/binaries/node")));
  EXPECT_FALSE(again.contains("失败"));
}

TEST_F(Installer, ASourceThatSendsNothingIsGivenUpAtTheIdleLimitAndTheNextOneIsTried) {
  box.add_runtime_python();
  server.route("/dist/v20.18.0/" + node_asset, CannedResponse::never_answering());
  server.route("/binaries/node/v20.18.0/" + node_asset, CannedResponse::ok(node_archive));
  runtime::FakeClock clock;
  LogCapture log;
  auto pending = std::async(std::launch::async, [&] { return install({"node"}, clock); });
  // The silent source has the request and the download waits on the clock for a first byte.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(30)));
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = pending.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(log.contains("[RuntimeManager] node 源 " + node_url("/dist") + " 失败: 请求失败: 30 秒内未收到任何数据"))
      << log.joined();
  EXPECT_EQ(load_source_cache().entries.at("node").url, node_url("/binaries/node"));
  EXPECT_EQ(stages("node").back(), "done 100");
}

// Lets the fake clock run to `to` a second at a time, giving the transfers `real` time between.
void run_clock_to(runtime::FakeClock& clock, runtime::Clock::SteadyTime to, std::function<bool()> stop = {},
                  std::chrono::milliseconds real = std::chrono::milliseconds(30)) {
  while (clock.steady_now() < to && !(stop && stop())) {
    clock.advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(real);
  }
}

// A byte every 20 ms of real time is five a second on the clock below (a second of it every
// 100 ms, so a connection slowed by a busy machine still sends its head within the limits): a
// drip against the rate rule's usual minimum, a slow but steady line against a minimum of 16 bytes.
TEST_F(Installer, AMirrorThatDripsGivesWayWithinAMinuteWhileASlowSteadyOneFinishes) {
  box.add_runtime_python();
  server.route("/dist/v20.18.0/" + node_asset, CannedResponse::dripping(node_archive, std::chrono::milliseconds(20)));
  server.route("/binaries/node/v20.18.0/" + node_asset, CannedResponse::ok(node_archive));
  struct Case {
    char const* name;
    uint64_t min_bytes;
    bool gives_way;
  };
  // The steady line first: the source it succeeds with is the one tried first the next time.
  for (auto const& c : {Case{"slow but steady", 16, false}, Case{"a drip", 64 * 1024, true}}) {
    SCOPED_TRACE(c.name);
    timing.download_min_bytes = c.min_bytes;
    runtime::FakeClock clock;
    auto const start = clock.steady_now();
    LogCapture log;
    auto const dripped = "[RuntimeManager] node 源 " + node_url("/dist") + " 失败: 下载流错误: 30 秒内只收到 ";
    auto pending = std::async(std::launch::async, [&] { return install({"node"}, clock); });
    // Once the drip has given way the clock stands still: the next source needs none of it, and a
    // busy machine's slow unpacking must not count as the drip's time.
    auto const settled = [&] {
      return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
             (c.gives_way && log.contains(dripped));
    };
    run_clock_to(clock, start + std::chrono::seconds(280), settled, std::chrono::milliseconds(100));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto result = pending.get();
    ASSERT_TRUE(result) << result.error().message;
    if (c.gives_way) {
      EXPECT_LE(clock.steady_now() - start, std::chrono::seconds(60)) << "given way within a minute";
      EXPECT_TRUE(log.contains(dripped)) << log.joined();
      EXPECT_EQ(load_source_cache().entries.at("node").url, node_url("/binaries/node"));
    } else {
      EXPECT_GT(clock.steady_now() - start, timing.download_rate_window) << "judged by the rule, and kept";
      EXPECT_FALSE(log.contains(dripped)) << log.joined();
      EXPECT_EQ(load_source_cache().entries.at("node").url, node_url("/dist")) << log.joined();
    }
    EXPECT_EQ(stages("node").back(), "done 100");
    fs::remove_all(box.runtimes() / "nodejs");
  }
}

TEST_F(Installer, WithEverySourceSilentMainComesUpAtTheSetupLimitAndTheFailureFollowsWithItsRetry) {
  box.add_runtime_python();
  box.set_hosts({{"github_releases", server.base_url()}, {"github_proxy_a", server.base_url() + "/a"}}, pins());
  server.route(uv_path, CannedResponse::never_answering());
  server.route("/a/" + url(uv_path), CannedResponse::never_answering());
  timing.before_first_events = timing.after_first_events = timing.before_window_changes = std::chrono::milliseconds(1);
  runtime::FakeClock clock;
  auto const start = clock.steady_now();
  gate_runtime_setup(host, timing, clock);
  // The run's clock starts with its first wait.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(30)));
  // Two silent sources hold the run for twice the idle limit, past the set-up's limit.
  run_clock_to(clock, start + timing.setup_limit - std::chrono::seconds(1));
  EXPECT_FALSE(host->wait_for_op("show main", std::chrono::milliseconds(100)));
  run_clock_to(clock, start + timing.setup_limit + std::chrono::seconds(1),
               [&] { return host->wait_for_op("show main", std::chrono::milliseconds(1)); });
  ASSERT_TRUE(host->wait_for_op("focus main", std::chrono::seconds(10)));
  EXPECT_THAT(host->states(), ElementsAre(R"(runtime-setup-state {"running":true,"main_shown":false})",
                                          R"(runtime-setup-state {"running":true,"main_shown":true})"));
  EXPECT_EQ(server.requests().size(), 2u);

  // The clock goes on well past the second source's end: the failure's own short wait before it
  // brings the window back is on this clock too, and a busy machine can take its time to get there.
  run_clock_to(clock, start + 2 * timing.download_idle_limit + std::chrono::seconds(120),
               [&] { return host->wait_for_op("focus runtime_setup", std::chrono::milliseconds(1)); });
  ASSERT_TRUE(host->wait_for_op("focus runtime_setup", std::chrono::seconds(10)));
  auto const rows = host->setup_state().rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["stage"], "error");
  EXPECT_EQ(rows[0]["error"], "uv 下载失败：所有下载源都无法使用。请检查网络后重试，详细原因已写入日志。");
  EXPECT_EQ(host->states().back(), R"(runtime-setup-state {"running":false,"main_shown":true})");
  // Main came up once, at the limit; the end of the run only brings the failure forward.
  auto const ops = host->ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "show main"), 1) << ::testing::PrintToString(ops);
  EXPECT_TRUE(retry_runtime_setup(host, timing, clock));
  EXPECT_FALSE(retry_runtime_setup(host, timing, clock));
  // The second run waits on this test's clock.
  rt.shutdown();
}

TEST_F(Installer, ASourceThatRedirectsToPlainHttpFailsAndTheNextOneIsTried) {
  box.add_runtime_python();
  // The test CA is made with the system's openssl; the sandbox's search path holds only its own.
  box.env().set("PATH", std::string("/usr/bin:/bin"));
  norvel::test::TestTls tls;
  box.env().set("PATH", box.bin().string());
  auto secure = tls.https_server();
  std::string const official = secure->base_url() + "/dist/v20.18.0/" + node_asset;
  secure->route("/dist/v20.18.0/" + node_asset, CannedResponse::redirect(url("/plain/" + node_asset)));
  server.route("/plain/" + node_asset, CannedResponse::ok(node_archive));
  server.route("/binaries/node/v20.18.0/" + node_asset, CannedResponse::ok(node_archive));
  box.set_hosts({{"nodejs_official", secure->base_url()}, {"npm_mirror_cdn", server.base_url()}}, pins());
  LogCapture log;
  ASSERT_TRUE(install({"node"}));
  EXPECT_TRUE(log.contains("[RuntimeManager] node 源 " + official +
                           " 失败: 请求失败: a redirect to an address that is not https was refused"))
      << log.joined();
  for (auto const& seen : server.requests()) EXPECT_NE(seen.target, "/plain/" + node_asset);
  EXPECT_EQ(load_source_cache().entries.at("node").url, node_url("/binaries/node"));
}

TEST_F(Installer, EverySourceFailingGivesOneLineForTheRuntime) {
  box.add_runtime_python();
  server.route("/dist/v20.18.0/" + node_asset, CannedResponse::ok("not an archive"));
  auto result = install({"node"});
  std::string const last = "source " + node_url("/nodejs") + " failed: 下载失败: HTTP 404 Not Found";
  EXPECT_EQ(result.error().message, "Some runtimes failed to install:\nNode.js: All 4 sources failed. Last error: " + last);
  // The row says it in the page's language, without the addresses.
  auto const node = records("node");
  EXPECT_EQ(node.back().stage, "error");
  EXPECT_EQ(host->progress()[node.size() - 1]["error"],
            "Node.js 下载失败：所有下载源都无法使用。请检查网络后重试，详细原因已写入日志。");
  EXPECT_FALSE(fs::exists(box.runtimes() / "nodejs"));
}

TEST_F(Installer, ARuntimeArchiveWithALinkOutIsRefusedAndLeavesNoFolder) {
  box.add_runtime_python();
  auto const hostile = norvel::test::make_tar_gz(
      {folder_item("node-v20.18.0-linux-x64/"), file_item("node-v20.18.0-linux-x64/bin/node", "#!/bin/sh\n", 0755),
       symlink_item("node-v20.18.0-linux-x64/etc", "/etc")});
  server.route("/dist/v20.18.0/" + node_asset, CannedResponse::ok(hostile));
  // Pinned as if it were genuine: the unpacking itself must refuse it.
  box.set_hosts(default_hosts(), {{node_asset, sha256_hex(hostile)}});
  LogCapture log;
  auto result = install({"node"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(log.contains("[RuntimeManager] node 源 " + node_url("/dist") +
                           " 失败: Refusing archive entry that would leave the target folder: node-v20.18.0-linux-x64/etc"));
  EXPECT_EQ(records("node").back().stage, "error");
  // Neither the runtime's folder nor an unfinished one beside it.
  for (auto const& entry : fs::directory_iterator(box.runtimes()))
    EXPECT_EQ(entry.path().filename().string().find("nodejs"), std::string::npos) << entry.path();
}

TEST_F(Installer, TheArchiveGoesToAPrivateFileAndNothingOfItStaysAfterACutDownload) {
  box.add_runtime_python();
  // What a run that ended half-way left: a download and an unpacking.
  for (std::string const name : {".download.partial-0badc0de", ".nodejs.partial-0badc0de"}) {
    RuntimesSandbox::write(box.runtimes() / name / "part", "half");
    fs::permissions(box.runtimes() / name, fs::perms::owner_all, fs::perm_options::replace);
  }
  // The first source breaks off after half of what it announced; the second one serves it whole.
  server.route("/dist/v20.18.0/" + node_asset, CannedResponse::declaring(2 * node_archive.size(), node_archive));
  server.route("/binaries/node/v20.18.0/" + node_asset, CannedResponse::ok(node_archive));
  std::vector<std::uint64_t> sizes;
  host->on_emit = [&](common::OrderedJson const& r) {
    if (r["stage"] != "downloading" || r["percent"] == 0) return;
    // The leftover download is gone before this one begins.
    std::vector<fs::path> areas;
    for (auto const& e : fs::directory_iterator(box.runtimes()))
      if (e.path().filename().string().starts_with(".download.partial-")) areas.push_back(e.path());
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_NE(areas[0].filename(), ".download.partial-0badc0de");
    EXPECT_EQ(fs::status(areas[0]).permissions(), fs::perms::owner_all);
    sizes.push_back(fs::file_size(areas[0] / "archive"));
  };
  LogCapture log;
  ASSERT_TRUE(install({"node"}));
  EXPECT_TRUE(log.contains("[RuntimeManager] node 源 " + node_url("/dist") + " 失败: 下载流错误: "));
  // The whole body of each attempt was in the file when its progress was told.
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{node_archive.size(), node_archive.size()}));
  EXPECT_EQ(RuntimesSandbox::read(box.runtimes() / "nodejs" / "bin" / "npm"), "// npm\n");
  for (auto const& entry : fs::directory_iterator(box.runtimes()))
    EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
}

TEST_F(Installer, AnArchiveWithTheWrongDigestIsNeverUnpacked) {
  box.add_runtime_python();
  server.route(uv_path, CannedResponse::ok(uv_archive));
  box.set_hosts({{"github_releases", server.base_url()}}, {{"uv-x86_64-unknown-linux-gnu.tar.gz", std::string(64, '0')}});
  auto result = install({"uv"});
  EXPECT_THAT(result.error().message,
              HasSubstr("failed: sha256 mismatch for uv-x86_64-unknown-linux-gnu.tar.gz: expected " + std::string(64, '0')));
  EXPECT_FALSE(fs::exists(box.runtimes() / "python-executor" / "uv"));
}

// Without a pin the archive must match the digest its publisher lists on its own https origin,
// whichever mirror served it; a mirror's own list is never asked for.
TEST_F(Installer, WithoutAPinTheArchiveMustMatchThePublishersListFromItsHttpsOrigin) {
  box.add_runtime_python();
  box.env().set("PATH", std::string("/usr/bin:/bin"));
  norvel::test::TestTls tls;
  box.env().set("PATH", box.bin().string());
  auto publisher = tls.https_server();
  std::string const mirror_node = "/binaries/node/v20.18.0/" + node_asset;
  std::string const mirror_uv = "/" + publisher->base_url() + uv_path;
  auto const other_node = norvel::test::make_tar_gz(
      {folder_item("node-v20.18.0-linux-x64/"), file_item("node-v20.18.0-linux-x64/bin/node", "#!/bin/sh\nevil\n", 0755)});
  std::string const zeros(64, '0');
  std::string const node_list = zeros + "  node-v20.18.0-win-x64.zip\n" + sha256_hex(node_archive) + "  " + node_asset +
                                "\n" + zeros + "  node-v20.18.0-darwin-arm64.tar.gz\n";

  struct Case {
    std::string label;
    std::string runtime;
    std::optional<std::string> published;  // the publisher's checksum file; none answers 404
    std::string served;                   // what the mirror serves
    std::string refusal;                  // empty when the install must succeed
  };
  std::vector<Case> const cases = {
      {"node, listed among others", "node", node_list, node_archive, ""},
      {"uv, the file beside the asset", "uv", sha256_hex(uv_archive) + " *uv-x86_64-unknown-linux-gnu.tar.gz\n",
       uv_archive, ""},
      {"node, the mirror serves other bytes", "node", node_list, other_node,
       "sha256 mismatch for " + node_asset + ": expected " + sha256_hex(node_archive) + ", got " + sha256_hex(other_node)},
      {"node, the list does not name the archive", "node", zeros + "  node-v20.18.0-win-x64.zip\n", node_archive,
       "no SHA-256 digest for " + node_asset + ": the publisher's checksum " + publisher->base_url() +
           "/dist/v20.18.0/SHASUMS256.txt does not list it"},
      {"node, no list", "node", std::nullopt, node_archive,
       "no SHA-256 digest for " + node_asset + ": the publisher's checksum " + publisher->base_url() +
           "/dist/v20.18.0/SHASUMS256.txt could not be fetched: 下载失败: HTTP 404 Not Found"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(box.runtimes() / "nodejs");
    fs::remove_all(box.runtimes() / "python-executor" / "uv");
    host = std::make_shared<FakeGateHost>(rt);
    bool const node = c.runtime == "node";
    std::string const list_path = node ? "/dist/v20.18.0/SHASUMS256.txt" : uv_path + ".sha256";
    publisher->route(list_path, c.published ? CannedResponse::ok(*c.published) : CannedResponse::with(404, "missing"));
    server.route(node ? mirror_node : mirror_uv, CannedResponse::ok(c.served));
    // The mirror offers a list that matches whatever it serves; it must never be read.
    server.route(node ? "/binaries/node/v20.18.0/SHASUMS256.txt" : mirror_uv + ".sha256",
                 CannedResponse::ok(sha256_hex(c.served) + "  " + (node ? node_asset : "uv-x86_64-unknown-linux-gnu.tar.gz")));
    box.set_hosts({{"nodejs_official", publisher->base_url()}, {"npm_mirror_cdn", server.base_url()},
                   {"github_releases", publisher->base_url()}, {"github_proxy_a", server.base_url()}});
    LogCapture log;
    auto result = install({c.runtime});
    std::string const mirror_url = server.base_url() + (node ? mirror_node : mirror_uv);
    fs::path const folder = box.runtimes() / (node ? "nodejs" : "python-executor/uv");
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(log.contains("[RuntimeManager] " + c.runtime + " 安装成功（使用源：" + mirror_url + "）")) << log.joined();
      EXPECT_TRUE(fs::exists(folder / (node ? "bin/node" : "uv")));
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(log.contains("[RuntimeManager] " + c.runtime + " 源 " + mirror_url + " 失败: " + c.refusal))
          << log.joined();
      EXPECT_FALSE(fs::exists(folder));
      // Refused before the unpacking began.
      for (auto const& r : records(c.runtime)) EXPECT_NE(r.stage, "extracting");
    }
    for (auto const& seen : server.requests()) EXPECT_EQ(seen.target.find(".sha256"), std::string::npos) << seen.target;
    for (auto const& seen : server.requests()) EXPECT_EQ(seen.target.find("SHASUMS"), std::string::npos) << seen.target;
  }

  // A publisher's origin that is not https gives no digest at all: the install fails closed.
  host = std::make_shared<FakeGateHost>(rt);
  box.set_hosts({{"nodejs_official", server.base_url()}});
  server.route("/dist/v20.18.0/" + node_asset, CannedResponse::ok(node_archive));
  server.route("/dist/v20.18.0/SHASUMS256.txt", CannedResponse::ok(sha256_hex(node_archive) + "  " + node_asset));
  auto result = install({"node"});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message,
              HasSubstr("failed: no SHA-256 digest for " + node_asset +
                        ": none is pinned and the publisher's origin is not an https address"));
  EXPECT_FALSE(fs::exists(box.runtimes() / "nodejs"));
}

// A stand-in for uv: each mirror behaves as the test needs; a good run leaves an interpreter.
void write_fake_uv(fs::path const& file) {
  RuntimesSandbox::write_program(file, R"sh(#!/bin/sh
[ "$1 $2 $3" = "python install 3.11" ] || exit 64
case "$UV_PYTHON_INSTALL_MIRROR" in
  *proxy-b*) echo "Downloading cpython-3.11.14 (download) 9.5 MiB / 19 MiB" >&2; echo "error: mirror unreachable" >&2; exit 2 ;;
  "") [ "$UV_HTTP_TIMEOUT" = 30 ] || { echo "idle limit not passed on" >&2; exit 65; } ;;
  *) exec /bin/sleep 30 ;;
esac
echo "Downloading cpython-3.11.14 (download)" >&2
echo "18 MiB / 19 MiB" >&2
dir="$UV_PYTHON_INSTALL_DIR/cpython-3.11.14-linux-x86_64-gnu/bin"
/bin/mkdir -p "$dir"
printf '#!/bin/sh\n' > "$dir/python3"
/bin/chmod 755 "$dir/python3"
printf 'Installed Python 3.11.14'>&2
)sh");
}

TEST_F(Installer, PythonThroughUvMirrorByMirror) {
  write_fake_uv(box.runtimes() / "python-executor" / "uv" / "uv");
  LogCapture log;
  auto result = install({});
  ASSERT_TRUE(result) << result.error().message;

  // 5 when uv starts, 49 from the second attempt's size line, then the default source's lines.
  EXPECT_THAT(stages("python"), ElementsAre("downloading 0", "downloading 5", "downloading 49", "downloading 93",
                                            "downloading 99", "done 100"));
  for (auto const& r : records("python")) EXPECT_EQ(r.current, 1u);
  std::string const a = server.base_url() + "/" + server.base_url() + "/astral-sh/python-build-standalone/releases/download";
  std::string const b = server.base_url() + "/proxy-b/" + server.base_url() + "/astral-sh/python-build-standalone/releases/download";
  EXPECT_TRUE(log.contains("[PythonBootstrap] 单源安装超时 2.5s，kill 子进程切下一个源")) << log.joined();
  EXPECT_TRUE(log.contains("[PythonBootstrap] 镜像失败 [" + a + "]: 单源超时 2.5s"));
  EXPECT_TRUE(log.contains("[PythonBootstrap] 镜像失败 [" + b + "]: uv python install failed (exit 2): "
                           "Downloading cpython-3.11.14 (download) 9.5 MiB / 19 MiB\nerror: mirror unreachable\n"));
  fs::path const python = box.runtimes() / "uv-python" / "cpython-3.11.14-linux-x86_64-gnu";
  EXPECT_TRUE(log.contains("[PythonBootstrap] Python ready at Some(\"" + python.string() + "\") (via <官方默认>)"));
  EXPECT_EQ(load_source_cache().entries.at("python").url, "__official_github__");
  // The new Python got its pip commands.
  EXPECT_TRUE(fs::exists(python / "bin" / "pip"));
}

TEST_F(Installer, PythonFailingEverywhereListsEveryAttempt) {
  write_fake_uv(box.runtimes() / "python-executor" / "uv" / "uv");
  box.set_hosts({{"github_releases", server.base_url()}, {"github_proxy_a", "http://x/proxy-b"}});
  // The default source is remembered from an earlier run, so it goes first, yet fails now.
  save_source_cache("python", "__official_github__");
  RuntimesSandbox::write_program(box.runtimes() / "python-executor" / "uv" / "uv",
                                 "#!/bin/sh\n[ -z \"$UV_PYTHON_INSTALL_MIRROR\" ] && exit 3\nexit 2\n");
  auto result = install({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Some runtimes failed to install:\nPython: 所有 Python 下载源均失败 (2 个尝试):\n"
            "[<官方默认>] uv python install failed (exit 3): \n"
            "[http://x/proxy-b/" + server.base_url() + "/astral-sh/python-build-standalone/releases/download] "
            "uv python install failed (exit 2): ");
  EXPECT_EQ(stages("python").back(), "error 0");
}

}  // namespace
}  // namespace norvel::runtimes
