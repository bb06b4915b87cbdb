// The updater page's commands in the real program, whose update server is a loopback one.
#include "integration/app/app_fixture.hpp"
#include "sim/updates/update_server.hpp"

#include <gmock/gmock.h>
#include "support/paths.hpp"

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

}  // namespace
}  // namespace norvel::test
