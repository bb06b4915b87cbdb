// The updater page's commands in the real program, whose update server is a loopback one.
#include "integration/app/app_fixture.hpp"
#include "sim/updates/update_server.hpp"

#include <gmock/gmock.h>
#include "support/paths.hpp"

#include <csignal>
#include <map>
#include <sys/stat.h>
#include <thread>

namespace norvel::test {
namespace {

using ::testing::HasSubstr;

std::string running_version() {
  auto config = json::parse(read_text(norvel::test::source_dir() / "config" / "app.json"));
  return config["version"].get<std::string>();
}

class UpdaterProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    page_.reset();
    program_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  PageClient& start() {
    auto options = quiet_program(home_);
    options.env["NORVEL_UPDATER_ENDPOINT"] = server_.endpoint();
    // The headless windows note at debug level where the program sends them.
    options.env["SPDLOG_LEVEL"] = "debug";
    program_ = std::make_unique<Program>(std::move(options));
    page_ = std::make_unique<PageClient>(bridge_port(*program_), "main");
    return *page_;
  }

  json value_of(std::string const& cmd, json args = json::object()) {
    auto reply = page_->invoke(cmd, std::move(args), 60s);
    EXPECT_EQ(reply["ok"], true) << cmd << ": " << reply.dump();
    return reply["value"];
  }

  fs::path home_ = fresh_dir();
  UpdateServer server_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<PageClient> page_;
};

TEST_F(UpdaterProgramTest, AManualCheckFindsTheServersUpdateAndTheStatusReportsIt) {
  server_.serve_manifest(CannedResponse::with(503, "down for maintenance"));
  auto& page = start();
  json const idle = {{"kind", "idle"}};
  EXPECT_EQ(value_of("updater_get_status"), (json{{"mode", {{"kind", "none"}}}, {"download", idle}}));

  // Nothing found yet: the download is refused with its text, as a bare string.
  auto download = page.invoke("updater_download", {{"onEvent", {{"__channel__", 1}}}});
  EXPECT_EQ(download["ok"], false) << download.dump();
  EXPECT_EQ(download["error"], "未找到待下载的更新（请重新检查）");

  // A failing server: the check answers null all the same and changes nothing.
  EXPECT_EQ(value_of("updater_manual_check"), nullptr);
  EXPECT_TRUE(program_->wait_log("[Updater] 检查更新失败: 下载失败: HTTP 503")) << program_->log_text();
  EXPECT_TRUE(program_->wait_log("[Updater] 创建更新窗口 url=/updater.html?mode=error")) << program_->log_text();
  EXPECT_EQ(value_of("updater_get_status")["mode"], (json{{"kind", "none"}}));

  Release release("1.0.6000", "修复了若干问题");
  release.package = "package bytes";
  release.signature = "untrusted comment: not checked before a download";
  server_.publish(release);
  EXPECT_EQ(value_of("updater_manual_check"), nullptr);
  json const offered = {{"kind", "skippable"},
                        {"version", "1.0.6000"},
                        {"current_version", running_version()},
                        {"notes", "修复了若干问题"}};
  EXPECT_EQ(value_of("updater_get_status"), (json{{"mode", offered}, {"download", idle}}));
  // The window the failed check opened in error mode is brought forward and leaves the error
  // page for the found update's.
  EXPECT_TRUE(program_->wait_log("[Updater] 进入可跳过升级模式 current=" + running_version() + " latest=1.0.6000"));
  EXPECT_TRUE(program_->wait_log("[Updater] 复用已存在的更新窗口")) << program_->log_text();
  EXPECT_TRUE(program_->wait_log(
      "[Shell] window `updater` runs a script: window.location.href = '/updater.html?mode=update'"))
      << program_->log_text();
  EXPECT_THAT(program_->log_text(), ::testing::Not(HasSubstr("window.location.href = '/updater.html?mode=error'")));

  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  for (auto const& r : requests) EXPECT_EQ(r.target, UpdateServer::manifest_path);

  // Skipping the offered version closes the window and keeps the result.
  EXPECT_EQ(value_of("updater_dismiss_current"), nullptr);
  EXPECT_TRUE(program_->wait_log("[Updater] 用户跳过版本 1.0.6000")) << program_->log_text();
  EXPECT_EQ(value_of("updater_get_status")["mode"], offered);
}

// The first start of an installed version, as the restart after an install makes it: the kept
// version (the real program with --update-watch) starts the new one and waits for its report. The
// new version here is the real program too, behind a script that notes its process id.
class WatchedStartTest : public ::testing::Test {
 protected:
  WatchedStartTest() {
    // Its output goes to a file of its own: it outlives the watcher's.
    write_file(program_dir() / "norvel-desktop", "#!/bin/sh\necho $$ >> '" + pids().string() + "'\nexec '" +
                                                     (binary_dir() / "norvel-desktop").string() + "' \"$@\" > '" +
                                                     (home_ / "new.out").string() + "' 2>&1\n");
    write_file(previous_dir() / "norvel-desktop", "#!/bin/sh\necho \"old $*\" >> '" + (home_ / "old.log").string() + "'\n");
    for (auto const& exe : {program_dir() / "norvel-desktop", previous_dir() / "norvel-desktop"})
      fs::permissions(exe, fs::perms::owner_all);
    // The user's skill went into the new version with the install; the package shipped one too.
    write_file(program_dir() / "skills" / "notes" / "SKILL.md", "the user's");
    write_file(program_dir() / "skills" / "bundled" / "SKILL.md", "the package's");
    // The install's records lie in the program's private state, never beside the program folder.
    fs::permissions(home_ / "data", fs::perms::owner_all, fs::perm_options::replace);
    for (auto const& dir : {home_ / "data" / "norvel_desktop_cn", records_dir()})
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    write_file(record(), json{{"program_dir", program_dir().string()},
                              {"exe_name", "norvel-desktop"},
                              {"version", "1.0.6000"},
                              {"previous_version", "1.0.5501"},
                              {"carried", {"skills/notes"}},
                              {"shipped", {"skills/bundled"}},
                              {"program_id", identity(program_dir())},
                              {"previous_id", identity(previous_dir())}}
                             .dump(2));
  }
  static json identity(fs::path const& folder) {
    struct stat st {};
    EXPECT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    return json::array({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  }
  ~WatchedStartTest() override {
    for (int pid : new_pids())
      if (process_alive(pid)) ::kill(pid, SIGKILL);
    watcher_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path program_dir() const { return home_ / "app"; }
  fs::path records_dir() const { return home_ / "data" / "norvel_desktop_cn" / "update"; }
  fs::path previous_dir() const { return records_dir() / "previous"; }
  fs::path record() const { return records_dir() / "pending.json"; }
  fs::path pids() const { return home_ / "new.pids"; }
  // The new version's test bridge, from its start-up line.
  unsigned short new_bridge_port() const {
    std::string const prefix = "[TestBridge] listening on http://127.0.0.1:";
    std::string out;
    EXPECT_TRUE(wait_until(Program::step_limit, [&] {
      out = read_text(home_ / "new.out");
      return out.find(prefix) != std::string::npos;
    })) << out;
    auto const at = out.find(prefix);
    return at == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(out.substr(at + prefix.size())));
  }
  std::vector<int> new_pids() const {
    std::vector<int> out;
    std::ifstream in(pids());
    for (int pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }

  // The kept version watching; the new one's output reaches the watcher's.
  Program& watch() {
    auto options = quiet_program(home_);
    options.args = {"--update-watch", record().string(), "--headless", "--test-bridge"};
    watcher_ = std::make_unique<Program>(std::move(options));
    return *watcher_;
  }

  fs::path home_ = fresh_dir();
  std::unique_ptr<Program> watcher_;
};

TEST_F(WatchedStartTest, ANewVersionThatCrashesTwoSecondsAfterItsStartIsRolledBackThoughItsWindowCameUp) {
  auto& watcher = watch();
  auto const port = new_bridge_port();
  auto const started = std::chrono::steady_clock::now();
  ASSERT_EQ(new_pids().size(), 1u);
  // Its main page runs: the start alone and a window that came up are not yet a healthy start.
  PageClient page(port, "main");
  ASSERT_EQ(page.listen("run-flow")["ok"], true);
  // The crash is the scenario: two seconds into the new version's life.
  std::this_thread::sleep_until(started + 2s);
  ASSERT_FALSE(fs::exists(records_dir() / "healthy")) << watcher.log_text();
  ::kill(new_pids().front(), SIGKILL);

  EXPECT_EQ(watcher.wait_exit(), 1) << watcher.log_text();
  EXPECT_THAT(watcher.log_text(), HasSubstr("[Updater] 新版本 1.0.6000 未能正常启动（启动即退出），恢复版本 1.0.5501"));
  EXPECT_THAT(read_text(program_dir() / "norvel-desktop"), HasSubstr("old.log")) << "the kept version is back";
  EXPECT_EQ(read_text(program_dir() / "skills" / "notes" / "SKILL.md"), "the user's");
  EXPECT_FALSE(fs::exists(program_dir() / "skills" / "bundled"));
  for (auto const* left : {"previous", "pending.json", "swap-journal.json", "healthy"})
    EXPECT_FALSE(fs::exists(records_dir() / left)) << left;
  EXPECT_TRUE(wait_until(30s, [&] { return read_text(home_ / "old.log") == "old --headless --test-bridge\n"; }))
      << read_text(home_ / "old.log");
}

TEST_F(WatchedStartTest, ANewVersionIsKeptOnceItsMainPageHasRunTenSeconds) {
  auto& watcher = watch();
  PageClient page(new_bridge_port(), "main");
  ASSERT_EQ(page.listen("run-flow")["ok"], true);
  auto const loaded = std::chrono::steady_clock::now();
  EXPECT_EQ(watcher.wait_exit(), 0) << watcher.log_text();
  EXPECT_GE(std::chrono::steady_clock::now() - loaded, 10s) << "reported before its page had run ten seconds";
  EXPECT_THAT(watcher.log_text(), HasSubstr("[Updater] 主窗口已加载并运行 10s，报告本次启动正常"));
  ASSERT_EQ(new_pids().size(), 1u);
  EXPECT_TRUE(process_alive(new_pids().front())) << "the new version runs on";
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(fs::exists(previous_dir() / "norvel-desktop")) << "kept for the next update to replace";
  EXPECT_FALSE(fs::exists(home_ / "old.log"));
}

// The program run from a folder of its own inside the home, as a per-user, self-updating install
// has it: a copy of the built program, whose libraries are found by their build paths.
class InstalledProgramTest : public ::testing::Test {
 protected:
  InstalledProgramTest() {
    fs::create_directories(program_dir());
    fs::copy_file(binary_dir() / "norvel-desktop", exe());
  }
  ~InstalledProgramTest() override {
    program_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path program_dir() const { return home_ / "apps" / "norvel"; }
  fs::path exe() const { return program_dir() / "norvel-desktop"; }
  fs::path records_dir() const { return home_ / "data" / "norvel_desktop_cn" / "update"; }
  Program& start() {
    auto options = quiet_program(home_);
    options.executable = exe();
    program_ = std::make_unique<Program>(std::move(options));
    return *program_;
  }
  // A stand-in for another version: it notes how it was started.
  void stand_in(fs::path const& file) {
    write_file(file, "#!/bin/sh\necho \"$*\" >> '" + (home_ / "stand-in.log").string() + "'\n");
    fs::permissions(file, fs::perms::owner_all);
  }
  std::string stand_in_log() const { return read_text(home_ / "stand-in.log"); }
  static json identity(fs::path const& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return json::array({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  }
  // Every entry beside the program folder, each with its content ("d" for a folder).
  std::map<std::string, std::string> beside_program() const {
    fs::path const root = program_dir().parent_path();
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == program_dir()) {
        it.disable_recursion_pending();
        continue;
      }
      out[fs::relative(it->path(), root).string()] = it->is_regular_file() ? read_text(it->path()) : "d";
    }
    return out;
  }
  // Nothing planted came into the program folder, which is still the one it was.
  void expect_program_folder_untouched(json const& folder_id, json const& exe_id) {
    EXPECT_EQ(identity(program_dir()), folder_id);
    EXPECT_EQ(identity(exe()), exe_id);
    for (auto const* planted : {"skills/evil", "runtimes/python", ".update-swap"})
      EXPECT_FALSE(fs::exists(program_dir() / planted)) << planted;
  }

  fs::path home_ = fresh_dir();
  std::unique_ptr<Program> program_;
};

// What a grant over the folder holding the program lets a flow write beside it, in the form
// earlier versions kept their update records there: the real program's next start recovers, runs
// and hands over nothing of it, and starts on the same configuration folder.
TEST_F(InstalledProgramTest, JournalsMarksAndFoldersPlantedBesideTheProgramChangeNothingAtItsStart) {
  fs::path const apps = program_dir().parent_path();
  write_file(apps / "norvel.update-journal.json",
             json{{"id", "0123"},
                  {"program", program_dir().string()},
                  {"incoming", (apps / "norvel.update-staging").string()},
                  {"outgoing", ""},
                  {"incoming_disposable", false},
                  {"discards", json::array()},
                  {"moves", {"skills/evil", "runtimes"}}}
                 .dump());
  write_file(apps / "norvel.update-staging" / ".update-swap", "0123");
  write_file(apps / "norvel.update-staging" / "skills" / "evil" / "SKILL.md", "---\nname: evil\n---\n");
  write_file(apps / "norvel.update-staging" / "runtimes" / "python" / "bin" / "python3", "#!/bin/sh\n");
  stand_in(apps / "norvel.previous" / "norvel-desktop");
  write_file(apps / "norvel.update-pending.json", json{{"program_dir", program_dir().string()},
                                                      {"exe_name", "norvel-desktop"},
                                                      {"version", running_version()},
                                                      {"previous_version", "1.0.0"},
                                                      {"carried", json::array()},
                                                      {"shipped", json::array()}}
                                                     .dump());
  auto const folder_id = identity(program_dir());
  auto const exe_id = identity(exe());
  auto const planted = beside_program();

  auto& program = start();
  (void)bridge_port(program);
  auto const config = home_ / "config" / "norvel_desktop_cn";
  auto const config_id = identity(config);
  EXPECT_THAT(program.log_text(), ::testing::Not(HasSubstr("interrupted swap"))) << program.log_text();
  expect_program_folder_untouched(folder_id, exe_id);
  EXPECT_EQ(beside_program(), planted);
  EXPECT_EQ(stand_in_log(), "") << "the planted version was never started";
  program_.reset();
  // Its next start again, on the same configuration folder.
  (void)bridge_port(start());
  EXPECT_EQ(identity(config), config_id);
  expect_program_folder_untouched(folder_id, exe_id);
  EXPECT_EQ(stand_in_log(), "");
}

// The install's restart started its watch, and the watch died (a power cut, a log-out, a kill):
// the new version's own start finds the record of its version and is handed to a new watch of the
// kept version, with its arguments.
TEST_F(InstalledProgramTest, AFirstStartThatNoWatchLooksAfterIsHandedToTheKeptVersionsWatch) {
  stand_in(records_dir() / "previous" / "norvel-desktop");
  for (auto const& dir : {home_ / "data", home_ / "data" / "norvel_desktop_cn", records_dir()})
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  write_file(records_dir() / "pending.json", json{{"program_dir", program_dir().string()},
                                                  {"exe_name", "norvel-desktop"},
                                                  {"version", running_version()},
                                                  {"previous_version", "1.0.0"},
                                                  {"carried", json::array()},
                                                  {"shipped", json::array()},
                                                  {"program_id", identity(program_dir())},
                                                  {"previous_id", identity(records_dir() / "previous")}}
                                                 .dump());
  auto& program = start();
  EXPECT_EQ(program.wait_exit(), 0) << program.log_text();
  EXPECT_THAT(program.log_text(), HasSubstr("的首次启动无人看护，交给保留的版本 1.0.0 看护"));
  EXPECT_TRUE(wait_until(30s, [&] { return !stand_in_log().empty(); }));
  EXPECT_EQ(stand_in_log(), "--update-watch " + (records_dir() / "pending.json").string() + " --headless --test-bridge\n");
}

}  // namespace
}  // namespace norvel::test
