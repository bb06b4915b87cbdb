// The whole road against a loopback update server, with keys and signatures made by the minisign
// tool: check, download over HTTP with progress, verification, install into a program folder.
#include "updater/commands.hpp"
#include "updater/package_install.hpp"
#include "updater/program_swap.hpp"
#include "updater/start_watch.hpp"
#include "updater/trigger.hpp"

#include "common/json_writer.hpp"
#include "platform/file_lock.hpp"
#include "sim/downloads/archive_builder.hpp"
#include "sim/updates/signing.hpp"
#include "sim/updates/update_server.hpp"
#include "support/log_capture.hpp"
#include "unit/updater/fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace norvel::updater {
namespace {

using namespace std::chrono_literals;
using Entries = std::vector<std::string>;

// Publishes signed releases on a local server and runs the real updater calls against them, then
// looks at the files, events and window journal they leave. A typical case signs a package,
// publishes it, runs the manual check and then downloads; the download does not fetch the manifest
// again, so the check has to come first. The fixture holds the server and one key pair, whose
// public half goes into the settings. The later cases build on the same fixture with shell scripts
// as the program, and test what happens to an installed version at its first start: kept when it
// reports itself healthy, rolled back when it ends without doing so.
class UpdateServerTest : public test::UpdaterFixture {
 protected:
  UpdateServerTest() {
    tool_keys_ = test::minisign_generate(temp_.path());
    // The build settings keep the key file's text in base64.
    settings_->pubkey = test::base64(test::read_text_file(tool_keys_.public_key));
    settings_->fetch = nullptr;  // the shared downloader
    settings_->fetch_to_file = nullptr;
  }

  // Makes a fresh app value for each call with the endpoint of server_. The calls still work on
  // one state: a check run through one copy shows up in state_ and is what a download through the
  // next copy acts on.
  UpdaterApp server_app() {
    auto a = app();
    a.updater_endpoint = server_.endpoint();
    return a;
  }

  // A package holding the new program, signed by the tool; it says it is `inner` (the offered
  // version unless given, none when empty).
  test::Release signed_release(std::string version, bool legacy = false,
                               std::optional<std::string> inner = std::nullopt,
                               std::vector<test::ArchiveItem> extra = {}) {
    test::Release release{std::move(version), "修复了若干问题"};
    // The version is moved into the release above, so from here on it is read as release.version.
    // It is also written into the program's text, which lets a test tell which version ended up
    // installed.
    std::vector<test::ArchiveItem> items = {test::file_item("norvel-desktop", "new program " + release.version, 0755),
                                            test::file_item("resources/data.bin", std::string(300'000, 'd'))};
    items.insert(items.end(), extra.begin(), extra.end());
    // value_or replaces a missing value and leaves an empty string alone: nullopt gives the
    // offered version, "1.0.5000" gives a package that contradicts its offer, and "" gives a
    // package with no VERSION file.
    auto const said = inner.value_or(release.version);
    if (!said.empty()) items.push_back(test::file_item("VERSION", said + "\n"));
    sign(release, items, legacy);
    return release;
  }
  // Packs and signs `items` as the release's package, with the release's signed minimum in the
  // signature's trusted comment.
  void sign(test::Release& release, std::vector<test::ArchiveItem> const& items, bool legacy = false) {
    release.package = test::make_tar_gz(items);
    auto const file = temp_.path() / "package.tar.gz";
    test::write_text_file(file, release.package);
    // The signature covers the package bytes as they are now, and minisign signs the trusted
    // comment too. Set signed_minimum before calling this; replacing release.package afterwards
    // makes a mismatch, which one test does on purpose.
    release.signature = test::minisign_sign(tool_keys_, file, legacy, test::trusted_comment_with(release.signed_minimum));
  }

  std::vector<std::string> download(std::string* error = nullptr) {
    // The sink captures this pointer by value, so the list stays alive for as long as a copy of
    // the sink does, and the messages gathered before a failure can still be returned.
    auto messages = std::make_shared<Entries>();
    DownloadEventSink sink = [messages](common::OrderedJson const& m) -> Result<void> {
      messages->push_back(common::to_compact_text(m));
      return ok();
    };
    auto answer = run(updater_download(server_app(), sink));
    if (!answer && error) *error = answer.error().message;
    // Passing `error` also says that the download must fail: with a pointer a success fails the
    // test, and without one a refusal does. Callers therefore need no check of their own for the
    // plain success.
    EXPECT_EQ(bool(answer), error == nullptr) << (answer ? "" : answer.error().message);
    return *messages;
  }

  test::UpdateServer server_;
  test::ToolKeyPair tool_keys_;
};

TEST_F(UpdateServerTest, AToolSignedPackageIsFoundDownloadedVerifiedAndInstalled) {
  auto release = signed_release("1.0.6000");
  server_.publish(release);
  run(updater_manual_check(server_app()));
  ASSERT_EQ(host_->journal(), (Entries{"create updater /updater.html?mode=update"}));
  EXPECT_EQ(state_.current_check_result(),
            (UpdateCheckResult{UpdateCheckResult::Kind::skippable, "1.0.6000", "1.0.5501", "修复了若干问题"}));

  test::LogCapture log;
  auto events = download();
  // The shortest run has four events: started without a length, started with the length from the
  // response, one progress and finished. The indexing below, from the front and from the back,
  // relies on that.
  ASSERT_GE(events.size(), 4u);
  auto const length = std::to_string(release.package.size());
  EXPECT_EQ(events[0], R"({"event":"started","content_length":null})");
  EXPECT_EQ(events[1], R"({"event":"started","content_length":)" + length + "}");
  EXPECT_EQ(events[events.size() - 2], R"({"event":"progress","downloaded":)" + length + R"(,"total":)" + length + "}");
  EXPECT_EQ(events.back(), R"({"event":"finished"})");
  // Checks what lies between the two started events and the closing finished. With four events
  // that is index 2 alone; more pieces only lengthen the middle, so their number is left open.
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].rfind(R"({"event":"progress","downloaded":)", 0), 0u) << events[i];
  }
  EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), "new program 1.0.6000");
  EXPECT_EQ(test::read_text_file(places().previous() / "norvel-desktop"), "old program");
  EXPECT_EQ(common::to_compact_text(to_json(state_.updater_status_snapshot().download)), R"({"kind":"ready"})");
  EXPECT_TRUE(log.contains("[Updater] 下载安装完成"));

  auto requests = server_.requests();
  // One request for the manifest and one for the package across check and download together, so
  // the order of the two entries is fixed.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, test::UpdateServer::manifest_path);
  EXPECT_FALSE(requests[1].authorization) << "the user's credential never goes to the download storage";
}

// The minimum the publisher signed with the minisign tool forces the update; one the manifest
// alone claims does not, and main stays shown.
TEST_F(UpdateServerTest, OnlyAMinimumTheToolSignedForcesTheUpdate) {
  // Gives a forced update a window to hide. Without it the journal would look the same whether or
  // not the unsigned minimum had been obeyed.
  host_->add_window("main");
  auto unsigned_minimum = signed_release("1.0.6000");
  // Set after signing, so it reaches the manifest while the signature's trusted comment knows
  // nothing of it. The package itself still matches its signature.
  unsigned_minimum.min_supported_version = "9.9.9";
  server_.publish(unsigned_minimum);
  test::LogCapture log;
  run(updater_manual_check(server_app()));
  EXPECT_EQ(state_.current_check_result().kind, UpdateCheckResult::Kind::skippable);
  EXPECT_TRUE(log.contains(R"([Updater] manifest min_supported_version "9.9.9" is not signed and is ignored)"))
      << log.joined();
  EXPECT_EQ(host_->journal(), (Entries{"create updater /updater.html?mode=update"})) << "main is not hidden";
  EXPECT_TRUE(updater_dismiss_current(server_app()));

  test::Release forced{"1.0.6000", "n"};
  // signed_release signs before it returns, which would be too early for this minimum, so the
  // release is put together by hand and signed once the minimum is in place.
  forced.signed_minimum = "1.0.6000";
  sign(forced, {test::file_item("norvel-desktop", "new program", 0755), test::file_item("VERSION", "1.0.6000")});
  server_.publish(forced);
  // Drops the entries of the first check, so that front() below is the first thing the forced
  // check does.
  host_->clear_journal();
  run(updater_manual_check(server_app()));
  EXPECT_EQ(state_.current_check_result().kind, UpdateCheckResult::Kind::forced);
  EXPECT_EQ(host_->journal().front(), "hide main");
  EXPECT_FALSE(updater_dismiss_current(server_app()));
}

TEST_F(UpdateServerTest, ALegacySignatureAndABodyWithoutLengthAlsoInstall) {
  auto release = signed_release("1.0.6000", true);
  release.chunked = true;
  server_.publish(release);
  run(updater_manual_check(server_app()));
  auto events = download();
  // started, then a (started, progress) pair per piece while no length is known, then finished.
  ASSERT_GE(events.size(), 4u);
  // One started, a pair for each piece and one finished make an even count: three pieces give 1 +
  // 6 + 1 = 8 events.
  ASSERT_EQ(events.size() % 2, 0u);
  EXPECT_EQ(events.front(), R"({"event":"started","content_length":null})");
  // Starts at the first pair and steps over whole pairs; the bound leaves out the closing
  // finished. With four events the loop runs once, for indexes 1 and 2.
  for (std::size_t i = 1; i + 1 < events.size(); i += 2) {
    EXPECT_EQ(events[i], R"({"event":"started","content_length":null})") << i;
    EXPECT_EQ(events[i + 1].rfind(R"({"event":"progress","downloaded":)", 0), 0u) << events[i + 1];
    EXPECT_NE(events[i + 1].find(R"("total":null})"), std::string::npos) << events[i + 1];
  }
  EXPECT_EQ(events.back(), R"({"event":"finished"})");
  EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), "new program 1.0.6000");
}

TEST_F(UpdateServerTest, APackageChangedAfterSigningIsNeitherUnpackedNorInstalled) {
  auto release = signed_release("1.0.6000");
  // Swaps the package and keeps the signature made for the earlier bytes. The server hands out
  // both as they stand, so the transfer itself succeeds and the refusal has to come from
  // verification.
  release.package = test::make_tar_gz({test::file_item("norvel-desktop", "planted program", 0755)});
  server_.publish(release);
  run(updater_manual_check(server_app()));
  std::string error;
  auto events = download(&error);
  // The finished event marks the end of the transfer and comes even though the package is then
  // refused. Success or failure of the install is told by the call's answer, here through `error`.
  EXPECT_EQ(events.back(), R"({"event":"finished"})");
  EXPECT_EQ(error, "the package signature does not match the configured public key");
  EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), "old program");
  EXPECT_FALSE(std::filesystem::exists(places().staging()));
}

TEST_F(UpdateServerTest, ServerFailuresReachTheWindowOfAManualCheck) {
  server_.serve_manifest(test::CannedResponse::with(503, "busy"));
  run(updater_manual_check(server_app()));
  // The message is delivered after a sleep on the test's clock. Wait in real time, up to 10 s,
  // until something sleeps on that clock, and then move it on; the 500 ms themselves cost no real
  // time.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  clock_.advance(500ms);
  EXPECT_TRUE(host_->wait_for_entry(
      R"(emit updater updater://error "更新检查失败：下载失败: HTTP 503 Service Unavailable")"))
      << testing::PrintToString(host_->journal());

  // Nobody listens on the endpoint any more.
  auto a = server_app();
  {
    // A real server is started just to obtain a well-formed endpoint, and its destruction at the
    // end of the block leaves that endpoint without a listener.
    test::UpdateServer gone;
    a.updater_endpoint = gone.endpoint();
  }
  host_->clear_journal();
  run(updater_manual_check(a));
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  clock_.advance(500ms);
  // Only the front of the message is compared, as the rest describes the connection failure itself
  // and is not fixed here.
  bool const delivered = host_->wait_for_prefix(R"(emit updater updater://error "更新检查失败：请求失败: )");
  EXPECT_TRUE(delivered) << testing::PrintToString(host_->journal());
}

TEST_F(UpdateServerTest, AManifestBeyondItsFewKilobytesIsRefusedAsItArrives) {
  std::string const huge(300 << 10, ' ');
  // Both bodies are 300 << 10 = 307200 bytes against a limit of 262144. The first declares its
  // length and is refused on that figure; the chunked one declares none, so the limit is met while
  // the body is being read, and the error text differs.
  struct Case {
    test::CannedResponse response;
    std::string error;
  } const cases[] = {
      {test::CannedResponse::ok(huge), "下载失败: 内容长度 307200 字节超出上限 262144 字节"},
      {test::CannedResponse::chunked_body(huge), "下载流错误: 响应体超出上限 262144 字节"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.error);
    host_->clear_journal();
    server_.serve_manifest(c.response);
    run(updater_manual_check(server_app()));
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
    clock_.advance(500ms);
    EXPECT_TRUE(host_->wait_for_entry("emit updater updater://error \"更新检查失败：" + c.error + "\""))
        << testing::PrintToString(host_->journal());
  }
}

// Packages may ship the user's folders themselves, empty or with entries of their own, one of
// them under a name the user has too.
TEST_F(UpdateServerTest, TwoUpdatesInARowKeepTheSkillsTheRuntimesAndTheUsersFiles) {
  struct Shipped {
    char const* name;
    std::vector<test::ArchiveItem> items;
  };
  std::vector<Shipped> const variants = {
      {"nothing of them", {}},
      {"empty folders", {test::folder_item("skills/"), test::folder_item("runtimes/")}},
      {"folders with files",
       {test::file_item("skills/notes/SKILL.md", "---\nname: notes\n---\nthe package's\n"),
        test::file_item("skills/bundled/SKILL.md", "---\nname: bundled\n---\n"),
        test::file_item("runtimes/nodejs/bin/node", "the package's node"), test::file_item("runtimes/README", "r")}},
      {"files in their place", {test::file_item("skills", "x"), test::file_item("runtimes", "y")}},
  };
  for (auto const& variant : variants) {
    SCOPED_TRACE(variant.name);
    // The variants share one fixture, so the program folder and the kept previous version are
    // built anew. Otherwise files shipped by one variant would still be there for the next.
    std::filesystem::remove_all(program_dir());
    std::filesystem::remove_all(places().previous());
    test::write_text_file(program_dir() / "norvel-desktop", "old program");
    test::write_text_file(program_dir() / "skills" / "notes" / "SKILL.md", "---\nname: notes\n---\n");
    test::write_text_file(program_dir() / "skills" / "draft" / "SKILL.md", "---\nname: draft\n---\n");
    test::write_text_file(program_dir() / "runtimes" / "nodejs" / "bin" / "node", "node");
    test::write_text_file(program_dir() / "runtimes" / ".source_cache.json", "{}");
    test::write_text_file(program_dir() / "mine.txt", "the user's");
    // The second round updates what the first one installed, so files lost or left in the previous
    // version by the first swap would show. The test process does not restart into the new
    // version, so current_version is moved on by hand.
    for (auto const& [running, offered] : {std::pair{"1.0.5501", "1.0.6000"}, std::pair{"1.0.6000", "1.0.7000"}}) {
      SCOPED_TRACE(offered);
      settings_->current_version = running;
      server_.publish(signed_release(offered, false, std::nullopt, variant.items));
      run(updater_manual_check(server_app()));
      download();
      EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), std::string("new program ") + offered);
      EXPECT_EQ(test::read_text_file(program_dir() / "skills" / "notes" / "SKILL.md"), "---\nname: notes\n---\n");
      EXPECT_EQ(test::read_text_file(program_dir() / "skills" / "draft" / "SKILL.md"), "---\nname: draft\n---\n");
      EXPECT_EQ(test::read_text_file(program_dir() / "runtimes" / "nodejs" / "bin" / "node"), "node");
      EXPECT_EQ(test::read_text_file(program_dir() / "runtimes" / ".source_cache.json"), "{}");
      EXPECT_EQ(test::read_text_file(program_dir() / "mine.txt"), "the user's");
      auto const previous = places().previous();
      for (char const* folder : {"skills", "runtimes"}) {
        std::error_code ec;
        // With an error code is_empty returns false on failure, so a folder that cannot be read
        // fails this expectation instead of throwing out of the test.
        EXPECT_TRUE(!std::filesystem::exists(previous / folder) || std::filesystem::is_empty(previous / folder, ec))
            << folder << ": nothing of the user's stays behind in the version the next update removes";
      }
    }
    // The name is a char pointer, so one side is made a std::string to compare the text and not
    // the addresses. Entries under names the user did not have are added to the user's folders,
    // while the shared name, notes, kept the user's text above.
    if (variant.name == std::string("folders with files")) {
      EXPECT_EQ(test::read_text_file(program_dir() / "skills" / "bundled" / "SKILL.md"), "---\nname: bundled\n---\n");
      EXPECT_EQ(test::read_text_file(program_dir() / "runtimes" / "README"), "r");
    }
  }
}

TEST_F(UpdateServerTest, AValidlySignedPackageOfAnotherVersionIsRefusedBeforeAnythingIsReplaced) {
  struct Case {
    char const* name;
    std::optional<std::string> inner;
    std::string error;
  };
  std::vector<Case> const cases = {
      {"an older release", "1.0.5000", "the package holds version 1.0.5000, not the offered version 1.0.6000"},
      {"another newer release", "1.0.6001", "the package holds version 1.0.6001, not the offered version 1.0.6000"},
      {"no version at all", "", "the package does not name its version (no `VERSION` file)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The signature is made over this very package and is valid, so the version named inside is
    // what remains to refuse it.
    server_.publish(signed_release("1.0.6000", false, c.inner));
    run(updater_manual_check(server_app()));
    std::string error;
    download(&error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), "old program");
    EXPECT_FALSE(std::filesystem::exists(places().previous()));
    EXPECT_FALSE(std::filesystem::exists(places().staging()));
  }
}

TEST_F(UpdateServerTest, RedirectsToPlainHttpAreRefusedForManifestAndPackage) {
  test::DownloadServer elsewhere;
  // This manifest offers a very high version. The refusal does not depend on the content: the
  // empty request list below shows that the redirect was dropped before anything was asked of this
  // server.
  elsewhere.route("/latest.json", test::CannedResponse::ok(R"({"version":"9.9.9"})"));
  server_.serve_manifest(test::CannedResponse::redirect(elsewhere.base_url() + "/latest.json"));
  run(updater_manual_check(server_app()));
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  clock_.advance(500ms);
  EXPECT_TRUE(host_->wait_for_entry(
      R"(emit updater updater://error "更新检查失败：请求失败: a redirect to an address that is not https was refused")"))
      << testing::PrintToString(host_->journal());
  EXPECT_TRUE(elsewhere.requests().empty());

  auto release = signed_release("1.0.6000");
  server_.publish(release);
  // Comes after publish, so the redirect is what stands at the package's address while the
  // manifest still offers the release normally.
  server_.route("/packages/1.0.6000.tar.gz", test::CannedResponse::redirect(elsewhere.base_url() + "/p.tar.gz"));
  run(updater_manual_check(server_app()));
  std::string error;
  download(&error);
  EXPECT_EQ(error, "请求失败: a redirect to an address that is not https was refused");
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), "old program");
}

// Puts a runnable script in place of the plain text that the base fixture uses as the installed
// program. The watch starts these scripts as real processes, and starts.log is where a test reads
// which version ran, in what order and with which arguments.
class StartWatchTest : public UpdateServerTest {
 protected:
  // The program as it runs before the update: it notes each start with its arguments and, when
  // its start is watched, reports it healthy.
  StartWatchTest() {
    test::write_text_file(program_dir() / "norvel-desktop", program_script("old"));
    std::filesystem::permissions(program_dir() / "norvel-desktop", std::filesystem::perms::owner_all);
    test::write_text_file(program_dir() / "skills" / "s" / "SKILL.md", "skill");
  }
  std::string program_script(std::string const& name, bool healthy = true) const {
    // "$*" joins the arguments after a space, so a start with --headless logs "new --headless" and
    // one without arguments logs "new " with the space kept; the expected texts below count on it.
    std::string script = "#!/bin/sh\necho \"" + name + " $*\" >> '" + starts().string() + "'\n";
    // The variable is set for a watched start and names the file to report to. When it is empty
    // nothing is written, and the failed test does no harm because the script goes on to its own
    // exit.
    if (healthy) script += "[ -n \"$" + std::string(health_file_env) + "\" ] && echo ok > \"$" + health_file_env + "\"\n";
    return script + (healthy ? "exit 0\n" : "exit 3\n");
  }
  std::filesystem::path starts() const { return temp_.path() / "starts.log"; }
  std::string started() const {
    return std::filesystem::exists(starts()) ? test::read_text_file(starts()) : std::string();
  }
  // Installs a new version whose program is `script`; its package ships a skills folder of its own.
  void install(std::string const& script) {
    test::Release release{"1.0.6000", "n"};
    sign(release, {test::file_item("norvel-desktop", script, 0755), test::file_item("VERSION", "1.0.6000"),
                   test::file_item("skills/bundled/SKILL.md", "bundled")});
    server_.publish(release);
    run(updater_manual_check(server_app()));
    download();
  }
  std::filesystem::path exe() const { return program_dir() / "norvel-desktop"; }
  static constexpr WatchTimings quick{std::chrono::seconds(30), std::chrono::milliseconds(10)};
};

TEST_F(StartWatchTest, ANewVersionThatEndsAtItsStartIsRolledBackAndTheOldOneRunsAgain) {
  install(program_script("new", false));
  auto const record = places().pending();
  ASSERT_TRUE(std::filesystem::exists(record));
  auto const previous = places().previous();
  // While a record is pending, the restart goes through the kept previous version, which watches
  // the new one: its program first, then the flag and the record, then the caller's own arguments.
  EXPECT_EQ(restart_argv(exe(), {"--headless"}, records_dir()),
            (std::vector<std::string>{(previous / "norvel-desktop").string(), "--update-watch", record.string(),
                                      "--headless"}));

  // The results used in these tests are 1 after a rollback, 0 when no rollback was needed and 2
  // for a record that is not followed.
  EXPECT_EQ(watch_update_start(record, {"--headless"}, quick, records_dir()), 1);
  EXPECT_EQ(test::read_text_file(exe()), program_script("old"));
  EXPECT_EQ(test::read_text_file(program_dir() / "skills" / "s" / "SKILL.md"), "skill");
  EXPECT_FALSE(std::filesystem::exists(previous));
  EXPECT_FALSE(std::filesystem::exists(record));
  // The old program is started again by the watch but may write its line after the watch has
  // returned, so the log is polled for up to 30 s.
  auto const deadline = std::chrono::steady_clock::now() + 30s;
  while (started() != "new --headless\nold --headless\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started(), "new --headless\nold --headless\n");
  EXPECT_EQ(restart_argv(exe(), {}, records_dir()), std::vector<std::string>{exe().string()}) << "nothing is watched any more";
}

TEST_F(StartWatchTest, ANewVersionThatCrashesTwoSecondsAfterItsStartIsRolledBack) {
  // Never writes the health file, and stays up for two seconds before it kills itself. A watch
  // that took a process still running for a healthy one would keep this version.
  install("#!/bin/sh\necho \"new $*\" >> '" + starts().string() + "'\nsleep 2\nkill -SEGV $$\n");
  EXPECT_EQ(test::read_text_file(program_dir() / "skills" / "bundled" / "SKILL.md"), "bundled");
  auto const record = places().pending();
  auto const began = std::chrono::steady_clock::now();
  EXPECT_EQ(watch_update_start(record, {}, quick, records_dir()), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s) << "it ran until it crashed";
  EXPECT_EQ(test::read_text_file(exe()), program_script("old"));
  EXPECT_EQ(test::read_text_file(program_dir() / "skills" / "s" / "SKILL.md"), "skill");
  EXPECT_FALSE(std::filesystem::exists(program_dir() / "skills" / "bundled")) << "the package's skill left with it";
  EXPECT_FALSE(std::filesystem::exists(places().previous()));
  EXPECT_FALSE(std::filesystem::exists(places().journal()));
  auto const deadline = std::chrono::steady_clock::now() + 30s;
  while (started() != "new \nold \n" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started(), "new \nold \n");
}

TEST_F(StartWatchTest, AHealthyStartKeepsTheNewVersion) {
  install(program_script("new"));
  auto const record = places().pending();
  EXPECT_EQ(watch_update_start(record, {}, quick, records_dir()), 0);
  EXPECT_EQ(test::read_text_file(exe()), program_script("new"));
  EXPECT_EQ(test::read_text_file(program_dir() / "skills" / "s" / "SKILL.md"), "skill");
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(places().health()));
  // Read without polling: the script logs its start before it writes the health file, so the line
  // is there by the time the watch has seen the report.
  EXPECT_EQ(started(), "new \n");
}

// The watch of the install's restart died (a power cut, a log-out, a kill) before the new
// version's first start: that start, finding the record of its own version, is watched all the
// same, so a release that crashes at once is still rolled back.
TEST_F(StartWatchTest, AFirstStartWhoseWatchDiedHandsItselfToANewWatch) {
  install("#!/bin/sh\necho \"new $*\" >> '" + starts().string() + "'\nkill -SEGV $$\n");
  EXPECT_EQ(unwatched_first_start(exe(), {"--headless"}, "1.0.5999", records_dir()), std::nullopt)
      << "a record of another version";
  {
    // Holding the lock plays the part of a running watch. The block's end releases it, which the
    // handover below needs in order to be given.
    auto held = platform::FileLock::try_take(places().watch_lock());
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(unwatched_first_start(exe(), {"--headless"}, "1.0.6000", records_dir()), std::nullopt)
        << "a running watch looks after this start already";
  }
  auto handover = unwatched_first_start(exe(), {"--headless"}, "1.0.6000", records_dir());
  ASSERT_TRUE(handover);
  EXPECT_EQ(*handover, (std::vector<std::string>{(places().previous() / "norvel-desktop").string(), "--update-watch",
                                                 places().pending().string(), "--headless"}));
  // Once: should that watch die too (or the kept version not start), the next start runs on.
  EXPECT_EQ(unwatched_first_start(exe(), {"--headless"}, "1.0.6000", records_dir()), std::nullopt);
  // What the kept version runs when started with that command.
  EXPECT_EQ(watch_update_start((*handover)[2], {"--headless"}, quick, records_dir()), 1);
  EXPECT_EQ(test::read_text_file(exe()), program_script("old"));
  EXPECT_EQ(test::read_text_file(program_dir() / "skills" / "s" / "SKILL.md"), "skill");
  EXPECT_EQ(unwatched_first_start(exe(), {}, "1.0.6000", records_dir()), std::nullopt) << "nothing is pending";
}

// Two launches at once each hand themselves to a watch: the second watch starts the program only
// after the first has ended, so it can never take the instance from the watched start.
TEST_F(StartWatchTest, ASecondWatchStartsTheProgramOnlyOnceTheFirstHasEnded) {
  install(program_script("new"));
  auto held = platform::FileLock::try_take(places().watch_lock());
  ASSERT_TRUE(held && *held);
  // Taken before the thread starts, so the time measured includes its whole 500 ms sleep and the
  // lower bound below cannot fail by a late reading.
  auto const began = std::chrono::steady_clock::now();
  std::thread first_watch_ends([&] {
    std::this_thread::sleep_for(500ms);
    // Empties the optional and so releases the lock. The main thread leaves `held` alone until the
    // join, so the two do not touch it at once.
    held->reset();
  });
  EXPECT_EQ(watch_update_start(places().pending(), {"--second"}, quick, records_dir()), 0);
  first_watch_ends.join();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
  auto const deadline = std::chrono::steady_clock::now() + 30s;
  while (started().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started(), "new --second\n");
  EXPECT_TRUE(std::filesystem::exists(places().pending())) << "the second watch neither settles nor rolls back";
  EXPECT_EQ(test::read_text_file(exe()), program_script("new"));
}

// A start that counted as healthy settles the record itself, so a later launch while it runs (a
// link opened, say) is not handed to a watch once the first watch is gone.
TEST_F(StartWatchTest, AHealthyStartSettlesItsOwnRecord) {
  install(program_script("new"));
  // The version given must be the one the record names: 1.0.5999 leaves the record of 1.0.6000
  // alone, and the matching call below removes it.
  settle_first_start(places(), "1.0.5999");
  EXPECT_TRUE(std::filesystem::exists(places().pending())) << "the record of another version stays";
  settle_first_start(places(), "1.0.6000");
  EXPECT_FALSE(std::filesystem::exists(places().pending()));
  EXPECT_EQ(unwatched_first_start(exe(), {}, "1.0.6000", records_dir()), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(places().previous() / "norvel-desktop")) << "kept for the next update";
}

// Only the record of the program's private folder is followed: one planted beside the program
// folder, as a grant over the folder holding it allows, starts nothing and changes nothing.
TEST_F(StartWatchTest, AWatchFollowsOnlyTheRecordOfThePrivateFolder) {
  install(program_script("new", false));
  auto const planted = program_dir().parent_path() / "app.update-pending.json";
  // A copy of the genuine record, so its content is valid and its place is the one thing wrong
  // with it. The installed program would also fail its start, so following the record would show
  // as a logged start and a rollback.
  std::filesystem::copy_file(places().pending(), planted);
  EXPECT_EQ(watch_update_start(planted, {}, quick, records_dir()), 2);
  EXPECT_EQ(test::read_text_file(exe()), program_script("new", false));
  EXPECT_EQ(started(), "") << "nothing was started";
}

}  // namespace
}  // namespace norvel::updater
