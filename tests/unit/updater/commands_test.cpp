// The updater page's commands: status, dismissal, close, restart, manual check and the download
// with its events.
#include "updater/commands.hpp"
#include "updater/start_watch.hpp"
#include "updater/trigger.hpp"

#include "fixture.hpp"
#include "sim/downloads/archive_builder.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace norvel::updater {
namespace {

using namespace std::chrono_literals;
using Kind = UpdateCheckResult::Kind;
using Entries = std::vector<std::string>;
using common::to_compact_text;

// The page's channel: every message as the page would receive it.
struct PageChannel {
  // Shared, because the sink is handed over to the download while the test keeps reading the same
  // list afterwards.
  std::shared_ptr<std::vector<std::string>> messages = std::make_shared<std::vector<std::string>>();
  // The sink captures the list and not the channel, and accepts each message, so the page's side
  // never fails a download.
  DownloadEventSink sink() const {
    return [messages = messages](common::OrderedJson const& m) -> Result<void> {
      messages->push_back(to_compact_text(m));
      return ok();
    };
  }
};

// Runs the page's commands to their end on the fixture's fakes. A test usually calls offer first,
// which leaves a result, a stashed handle and an open updater window, then runs one command and
// compares the journal, the status text and the page's messages.
class CommandsTest : public test::UpdaterFixture {
 protected:
  // Sorted, since directory iteration has no defined order. It lists one level only.
  static Entries names_in(std::filesystem::path const& folder) {
    Entries names;
    for (auto const& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A check has found `version` and left its handle; the package is a real program folder.
  void offer(std::string version, std::vector<std::string> pieces, bool announce_length = true,
             nlohmann::json minimum = nullptr) {
    test::Release release{std::move(version), "notes"};
    // Reads the string before the next statement moves the value out.
    if (minimum.is_string()) release.signed_minimum = minimum.get<std::string>();
    release.min_supported_version = std::move(minimum);
    publish(release, std::move(pieces), announce_length);
    // A manual check is neither throttled nor stopped by a skipped version, so one test can make
    // several offers in a row.
    run(check(app(), TriggerMode::Manual));
    // Drops the check's own window actions, so that what a test finds in the journal comes from
    // its command. A forced offer has therefore already hidden main without leaving an entry.
    host_->clear_journal();
  }
  static std::vector<std::string> package_pieces() {
    auto package = test::make_tar_gz(
        {test::file_item("norvel-desktop", "new program", 0755), test::file_item("VERSION", "1.0.6000\n")});
    // Integer division, with the remainder going to the last piece: 100 bytes would give 33, 33
    // and 34.
    auto const third = package.size() / 3;
    return {package.substr(0, third), package.substr(third, third), package.substr(2 * third)};
  }
  std::string status_text() { return to_compact_text(to_json(updater_get_status(app()))); }
};

TEST_F(CommandsTest, StatusStartsEmpty) {
  EXPECT_EQ(status_text(), R"({"mode":{"kind":"none"},"download":{"kind":"idle"}})");
}

TEST_F(CommandsTest, DismissingSkipsASkippableVersionAndRefusesAForcedOne) {
  // Nothing offered: the window closes, nothing is stored or logged.
  host_->add_window("updater");
  {
    test::LogCapture log;
    EXPECT_TRUE(updater_dismiss_current(app()));
    EXPECT_FALSE(log.contains("用户跳过版本"));
  }
  EXPECT_EQ(host_->journal(), (Entries{"close updater"}));

  // The one-byte package is no real archive, which is enough here because nothing downloads it.
  offer("1.0.6000", {"p"});
  {
    test::LogCapture log;
    EXPECT_TRUE(updater_dismiss_current(app()));
    EXPECT_TRUE(log.contains("[Updater] 用户跳过版本 1.0.6000"));
  }
  EXPECT_TRUE(state_.is_version_skipped("1.0.6000"));
  EXPECT_EQ(host_->journal(), (Entries{"close updater"}));

  // A failing close is answered with its text; the skip stays stored.
  offer("1.0.7000", {"p"});
  // Makes only the closing fail, so the test can see that the skip was stored before the window
  // was touched.
  host_->fail_on("close updater", "close refused");
  auto refused_close = updater_dismiss_current(app());
  ASSERT_FALSE(refused_close);
  EXPECT_EQ(refused_close.error().message, "close refused");
  EXPECT_TRUE(state_.is_version_skipped("1.0.7000"));
  // A single skipped version is kept: storing 1.0.7000 replaced 1.0.6000.
  EXPECT_FALSE(state_.is_version_skipped("1.0.6000"));

  // The version is its own signed minimum, above the running 1.0.5501, so the offer is forced.
  offer("1.0.8000", {"p"}, true, "1.0.8000");
  host_->add_window("main");
  auto forced = updater_dismiss_current(app());
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().message, "强制升级模式下无法跳过");
  // The refusal comes before any window action: the updater window stays open and main is not
  // brought back.
  EXPECT_TRUE(host_->journal().empty());
  EXPECT_FALSE(state_.is_version_skipped("1.0.8000"));
}

TEST_F(CommandsTest, ClosingBringsMainBackOnlyAfterAForcedResult) {
  host_->add_window("main");
  EXPECT_TRUE(updater_close(app())) << "no updater window is fine";
  EXPECT_TRUE(host_->journal().empty());

  offer("1.0.6000", {"p"});
  EXPECT_TRUE(updater_close(app()));
  EXPECT_EQ(host_->journal(), (Entries{"close updater"}));

  offer("1.1.0", {"p"}, true, "1.1.0");
  // As if the window were already gone when the command arrives. Closing must still bring main
  // back, or a forced result would leave the program without a visible window.
  ASSERT_TRUE(host_->close_window("updater"));
  host_->clear_journal();
  EXPECT_TRUE(updater_close(app()));
  EXPECT_EQ(host_->journal(), (Entries{"show main", "unminimize main", "focus main"}));

  run(check(app(), TriggerMode::Manual));  // the window again
  host_->clear_journal();
  // Closing comes before showing main, so a failure there ends the command with main untouched.
  host_->fail_on("close updater", "close refused");
  auto refused = updater_close(app());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "close refused");
  EXPECT_EQ(host_->journal(), (Entries{"close updater"})) << "main stays hidden";
}

TEST_F(CommandsTest, RestartAndManualCheck) {
  test::LogCapture log;
  updater_install_and_restart(app());
  EXPECT_EQ(host_->restarts(), 1);
  EXPECT_TRUE(log.contains("[Updater] 手动触发重启"));

  run(updater_manual_check(app()));  // the server is unreachable: it still answers
  EXPECT_TRUE(log.contains("[Updater] manual check 被触发"));
  EXPECT_TRUE(log.contains("[Updater] check 开始 mode=Manual"));
  // The journal is not cleared between the two commands, so the restart comes first.
  EXPECT_EQ(host_->journal(), (Entries{"restart", "create updater /updater.html?mode=error"}));
}

TEST_F(CommandsTest, DownloadWithoutAStashedUpdateAnswersAtOnce) {
  PageChannel page;
  test::LogCapture log;
  auto answer = run(updater_download(app(), page.sink()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "未找到待下载的更新（请重新检查）");
  // Not even "started" is sent: the missing handle is noticed before the page hears of a download.
  EXPECT_TRUE(page.messages->empty());
  EXPECT_TRUE(log.lines().empty()) << log.joined();
  // The failure goes only to the caller. The status stays idle instead of turning to failed,
  // unlike a download that had begun.
  EXPECT_EQ(status_text(), R"({"mode":{"kind":"none"},"download":{"kind":"idle"}})");
}

TEST_F(CommandsTest, DownloadReportsEveryPieceThenInstalls) {
  auto pieces = package_pieces();
  offer("1.0.6000", pieces);
  auto const total = pieces[0].size() + pieces[1].size() + pieces[2].size();
  PageChannel page;
  test::LogCapture log;
  auto answer = run(updater_download(app(), page.sink()));
  ASSERT_TRUE(answer) << answer.error().message;

  auto const t = std::to_string(total);
  auto const d1 = std::to_string(pieces[0].size());
  auto const d2 = std::to_string(pieces[0].size() + pieces[1].size());
  // The first "started" goes out before the length is known, the second repeats it with the
  // length. Progress is cumulative: pieces of 33, 33 and 34 bytes would report 33, 66 and 100 of
  // 100.
  EXPECT_EQ(*page.messages, (Entries{
                                R"({"event":"started","content_length":null})",
                                R"({"event":"started","content_length":)" + t + "}",
                                R"({"event":"progress","downloaded":)" + d1 + R"(,"total":)" + t + "}",
                                R"({"event":"progress","downloaded":)" + d2 + R"(,"total":)" + t + "}",
                                R"({"event":"progress","downloaded":)" + t + R"(,"total":)" + t + "}",
                                R"({"event":"finished"})",
                            }));
  EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), "new program");
  // A finished install changes only the download part; the offer itself stays in the status.
  EXPECT_EQ(status_text(),
            R"({"mode":{"kind":"skippable","version":"1.0.6000","current_version":"1.0.5501","notes":"notes"},)"
            R"("download":{"kind":"ready"}})");
  EXPECT_TRUE(log.contains("[Updater] 开始下载并安装 version=1.0.6000"));
  EXPECT_TRUE(log.contains("[Updater] 下载安装完成"));
  EXPECT_EQ(host_->restarts(), 0) << "restarting is the wiring's choice, not the command's";
}

TEST_F(CommandsTest, WithoutALengthEveryPieceIsAnnouncedAgain) {
  offer("1.0.6000", {"a", "bc", "def"}, false);
  PageChannel page;
  // The pieces do not form a package: the install fails after the download.
  auto answer = run(updater_download(app(), page.sink()));
  ASSERT_FALSE(answer);
  // As long as the length is unknown, "started" comes again before each piece. The counts add up
  // as 1, 1+2=3 and 3+3=6, and "finished" marks the end of the transfer, not of the install that
  // then fails.
  EXPECT_EQ(*page.messages, (Entries{
                                R"({"event":"started","content_length":null})",
                                R"({"event":"started","content_length":null})",
                                R"({"event":"progress","downloaded":1,"total":null})",
                                R"({"event":"started","content_length":null})",
                                R"({"event":"progress","downloaded":3,"total":null})",
                                R"({"event":"started","content_length":null})",
                                R"({"event":"progress","downloaded":6,"total":null})",
                                R"({"event":"finished"})",
                            }));
}

TEST_F(CommandsTest, ABadSignatureFailsAfterTheLastPieceAndUsesUpTheHandle) {
  auto pieces = package_pieces();
  test::Release release{"1.0.6000", "notes"};
  // A valid signature over exactly the served bytes, made with a key the program does not know, so
  // only the key can be the reason for the refusal.
  release.signature = test::sign_like_minisign(test::make_test_key_pair(), pieces[0] + pieces[1] + pieces[2]);
  publish(release, pieces);
  // The check accepts the release: the package's signature is not tested until the bytes have been
  // downloaded.
  run(check(app(), TriggerMode::Manual));

  PageChannel page;
  test::LogCapture log;
  auto answer = run(updater_download(app(), page.sink()));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message.find("not with the configured key"), std::string::npos) << answer.error().message;
  // The page sees "finished" before the signature is verified, so it must take the outcome from
  // the command's answer and not from this event.
  EXPECT_EQ(page.messages->back(), R"({"event":"finished"})");
  EXPECT_TRUE(log.contains("[Updater] 下载/安装失败: " + answer.error().message));
  EXPECT_EQ(to_compact_text(to_json(updater_get_status(app()).download)),
            to_compact_text(to_json(UpdaterStatus::failed(answer.error().message))));
  // Verification precedes any change to the program folder, so the installed program is intact and
  // no staging folder remains.
  EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), "old program");
  EXPECT_FALSE(std::filesystem::exists(places().staging()));
  EXPECT_EQ(names_in(program_dir().parent_path()), (Entries{"app", "state"}));

  // The first attempt took the handle with it although it failed, so another download needs a new
  // check.
  auto retry = run(updater_download(app(), page.sink()));
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().message, "未找到待下载的更新（请重新检查）");
}

TEST_F(CommandsTest, AFailedFetchIsTheCommandsAnswerAndTheStatus) {
  host_->add_window("main");
  offer("1.0.6000", {"p"});
  // Set after the offer, because publishing serves a working package at this address.
  fetch_.serve(package_url, test::FakeResponse::failing("下载失败: HTTP 404 Not Found"));
  PageChannel page;
  auto answer = run(updater_download(app(), page.sink()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "下载失败: HTTP 404 Not Found");
  // Only the opening message: the server's refusal arrives before any piece, so there is neither
  // progress nor "finished".
  EXPECT_EQ(*page.messages, (Entries{R"({"event":"started","content_length":null})"}));
  EXPECT_EQ(to_compact_text(to_json(updater_get_status(app()).download)),
            R"({"kind":"failed","message":"下载失败: HTTP 404 Not Found"})");
  EXPECT_TRUE(host_->journal().empty()) << "a skippable offer never hid main";

  // A forced install that fails gives main back: the program stays usable.
  offer("1.0.6000", {"p"}, true, "1.0.6000");
  // The new offer published its package again, so the failure has to be put back.
  fetch_.serve(package_url, test::FakeResponse::failing("下载失败: HTTP 404 Not Found"));
  ASSERT_FALSE(run(updater_download(app(), page.sink())));
  // The offer had hidden main, and since its entries were cleared only the return of the window is
  // listed.
  EXPECT_EQ(host_->journal(), (Entries{"show main", "unminimize main", "focus main"}));
}

TEST_F(CommandsTest, ThePackageIsReadFromAPrivateFileOfTheUpdatersFolderAndNothingOfItStays) {
  namespace fs = std::filesystem;
  fs::path const beside = records_dir();
  // What a run that ended half-way through a download left behind.
  fs::path const leftover = beside / ".downloads.partial-0badc0de";
  fs::create_directories(leftover);
  test::write_text_file(leftover / "package.tar.gz", "half a package");
  // Gives the leftover exactly the owner-only permissions that the updater's own download folders
  // have, as the sink checks below.
  fs::permissions(leftover, fs::perms::owner_all, fs::perm_options::replace);

  auto const pieces = package_pieces();
  struct Case {
    std::string name;
    std::optional<std::size_t> cut_after;
    bool foreign_signature;
    std::string error;  // a part of it; empty for an install
  } const cases[] = {
      {"cut part-way", 2, false, "下载流错误: the connection was reset"},
      {"signed with another key", std::nullopt, true, "not with the configured key"},
      {"installed", std::nullopt, false, ""},
  };
  // The order matters: the failing rounds expect "old program", so the install that replaces it
  // has to come last.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    test::Release release{"1.0.6000", "notes"};
    if (c.foreign_signature)
      release.signature = test::sign_like_minisign(test::make_test_key_pair(), pieces[0] + pieces[1] + pieces[2]);
    publish(release, pieces);
    // Takes the place of the response served by publish, so that a round can break the transfer
    // off part-way.
    auto response = test::FakeResponse::of(pieces);
    response.cut_after = c.cut_after;
    fetch_.serve(package_url, response);
    // Each round needs its own check, as the previous download used up the handle.
    run(check(app(), TriggerMode::Manual));

    // At every piece the bytes so far are in the file, in a folder only the user can enter.
    std::vector<std::string> seen;
    // Looks at the file while the download is still running, the only time it exists. Messages
    // other than progress are let through unexamined.
    DownloadEventSink sink = [&](common::OrderedJson const& m) -> Result<void> {
      if (m["event"] != "progress") return ok();
      fs::path const file = fetch_.files().back();
      seen.push_back(file.parent_path().filename().string());
      EXPECT_EQ(file.parent_path().parent_path(), beside);
      EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);
      // The size on disk already equals the reported count, so a piece is written out before the
      // page is told of it.
      EXPECT_EQ(fs::file_size(file), m["downloaded"].get<std::uint64_t>());
      return ok();
    };
    auto answer = run(updater_download(app(), sink));
    // Guards the checks inside the sink: without a single progress message they would not have run
    // at all, and front() below would be undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.front().starts_with(".downloads.partial-")) << seen.front();
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), "new program");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().message.find(c.error), std::string::npos) << answer.error().message;
      EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), "old program");
    }
    std::vector<std::string> left;
    for (auto const& e : fs::directory_iterator(beside)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // The list is empty after the first failed round too, so the leftover of the interrupted run
    // was swept along with the round's own folder. An install leaves its pending record and the
    // previous program.
    EXPECT_EQ(left, (c.error.empty() ? Entries{"pending.json", "previous"} : Entries{}));
    EXPECT_EQ(names_in(program_dir().parent_path()), (Entries{"app", "state"})) << "nothing beside the program";
  }
}

TEST_F(CommandsTest, AnInstallEndsWithTheConfiguredRestart) {
  // Sets the step that follows a successful install. Where it is not set, as in the earlier
  // download tests, no restart happens.
  settings_->after_install = [host = host_] { host->restart_app(); };
  offer("1.0.6000", package_pieces());
  PageChannel page;
  ASSERT_TRUE(run(updater_download(app(), page.sink())));
  EXPECT_EQ(host_->restarts(), 1);
}

// A confined command granted the folder that holds the program can write beside the program
// folder: journals, marks, records and folders in the form earlier versions kept there. None of it
// is the updater's: the next start's recovery and watch read only the private folder, and an
// update then installs as if nothing were there.
TEST_F(CommandsTest, JournalsMarksAndFoldersPlantedBesideTheProgramChangeNothing) {
  namespace fs = std::filesystem;
  fs::path const beside = program_dir().parent_path();
  fs::path const exe = program_dir() / "norvel-desktop";
  // Shaped as a believable record of an unfinished swap: it names this program folder, takes the
  // planted folders as incoming and outgoing, and lists the interpreter's folder as moved.
  nlohmann::json const journal = {{"id", "0123"},
                                  {"program", program_dir().string()},
                                  {"incoming", (beside / "app.update-staging").string()},
                                  {"outgoing", (beside / "app.previous").string()},
                                  {"incoming_disposable", false},
                                  {"discards", nlohmann::json::array()},
                                  {"moves", {"runtimes/python"}}};
  test::write_text_file(beside / "app.update-journal.json", journal.dump());
  // The mark of a swap whose exchange had not happened: undone, it would move the planted
  // interpreter into the program's runtimes.
  test::write_text_file(beside / "app.update-staging" / ".update-swap", "0123");
  test::write_text_file(beside / "app.update-staging" / "runtimes" / "python" / "python3", "#!/bin/sh\nplanted\n");
  // Bears the same id as the journal and the mark in the staging folder, so the planted pieces
  // agree with each other and would pass for one swap.
  test::write_text_file(program_dir() / ".update-swap", "0123");
  test::write_text_file(beside / "app.previous" / "norvel-desktop", "#!/bin/sh\nplanted watcher\n");
  // Claims that the running 1.0.5501 has just replaced 1.0.5000, the version the first-start
  // question below asks about.
  test::write_text_file(beside / "app.update-pending.json",
                        nlohmann::json{{"program_dir", program_dir().string()},
                                       {"exe_name", "norvel-desktop"},
                                       {"version", "1.0.5501"},
                                       {"previous_version", "1.0.5000"},
                                       {"carried", {"runtimes"}},
                                       {"shipped", nlohmann::json::array()}}
                            .dump());
  // A snapshot of the tree as a map from relative path to content, with "d" for whatever is not a
  // regular file. Paths starting with "state" are left out of the comparison.
  auto const planted = [&] {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(beside); it != fs::recursive_directory_iterator(); ++it) {
      auto const rel = fs::relative(it->path(), beside).string();
      if (rel.starts_with("state")) continue;
      files[rel] = it->is_regular_file() ? test::read_text_file(it->path()) : "d";
    }
    return files;
  };
  // Taken once all the planting is done, so any later difference comes from the updater's calls.
  auto const before = planted();

  ASSERT_TRUE(recover_interrupted_update(places()));
  // The plain command line comes back, with no watcher in front, although a planted one and a
  // pending record lie beside the program.
  EXPECT_EQ(restart_argv(exe, {"--headless"}, records_dir()), (Entries{exe.string(), "--headless"}));
  EXPECT_EQ(unwatched_first_start(exe, {}, "1.0.5501", records_dir()), std::nullopt);
  EXPECT_EQ(planted(), before);
  // Had the planted journal been undone, the interpreter's folder would now be here.
  EXPECT_FALSE(fs::exists(program_dir() / "runtimes"));

  offer("1.0.6000", package_pieces());
  PageChannel page;
  auto installed = run(updater_download(app(), page.sink()));
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(test::read_text_file(exe), "new program");
  EXPECT_FALSE(fs::exists(program_dir() / "runtimes"));
  EXPECT_EQ(test::read_text_file(places().previous() / "norvel-desktop"), "old program");
  // Now that a real update is pending, the restart goes through the previous program, kept in the
  // private folder, which is given the path of the pending record. The same call returned the bare
  // program before the install.
  EXPECT_EQ(restart_argv(exe, {}, records_dir()),
            (Entries{(places().previous() / "norvel-desktop").string(), "--update-watch", places().pending().string()}));
  auto const after = planted();
  for (auto const& [name, content] : before) {
    // The install rightly changes the program folder, so only that is exempt. The slash matters:
    // "app.previous" and "app.update-staging" do not match "app/" and are still compared.
    if (!name.starts_with("app/") && name != "app") {
      // at() throws when a path is gone, so a removed file fails the test just as a changed one
      // does.
      EXPECT_EQ(after.at(name), content) << name;
    }
  }
}

}  // namespace
}  // namespace norvel::updater
