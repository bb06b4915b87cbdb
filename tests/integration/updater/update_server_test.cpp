// The whole road against a loopback update server, with keys and signatures made by the minisign
// tool: check, download over HTTP with progress, verification, install into a program folder.
#include "updater/commands.hpp"
#include "updater/trigger.hpp"

#include "common/json_writer.hpp"
#include "sim/downloads/archive_builder.hpp"
#include "sim/updates/signing.hpp"
#include "sim/updates/update_server.hpp"
#include "support/log_capture.hpp"
#include "unit/updater/fixture.hpp"

#include <gtest/gtest.h>

namespace norvel::updater {
namespace {

using namespace std::chrono_literals;
using Entries = std::vector<std::string>;

class UpdateServerTest : public test::UpdaterFixture {
 protected:
  UpdateServerTest() {
    tool_keys_ = test::minisign_generate(temp_.path());
    // The build settings keep the key file's text in base64.
    settings_->pubkey = test::base64(test::read_text_file(tool_keys_.public_key));
    settings_->fetch = nullptr;  // the shared downloader
  }

  UpdaterApp server_app() {
    auto a = app();
    a.updater_endpoint = server_.endpoint();
    return a;
  }

  // A package holding the new program, signed by the tool.
  test::Release signed_release(std::string version, bool legacy = false) {
    test::Release release{std::move(version), "修复了若干问题"};
    release.package = test::make_tar_gz({test::file_item("norvel-desktop", "new program", 0755),
                                         test::file_item("resources/data.bin", std::string(300'000, 'd'))});
    auto const file = temp_.path() / "package.tar.gz";
    test::write_text_file(file, release.package);
    release.signature = test::minisign_sign(tool_keys_, file, legacy, "timestamp:1767225600\tfile:package.tar.gz");
    return release;
  }

  std::vector<std::string> download(std::string* error = nullptr) {
    auto messages = std::make_shared<Entries>();
    DownloadEventSink sink = [messages](common::OrderedJson const& m) -> Result<void> {
      messages->push_back(common::to_compact_text(m));
      return ok();
    };
    auto answer = run(updater_download(server_app(), sink));
    if (!answer && error) *error = answer.error().message;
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
  ASSERT_GE(events.size(), 4u);
  auto const length = std::to_string(release.package.size());
  EXPECT_EQ(events[0], R"({"event":"started","content_length":null})");
  EXPECT_EQ(events[1], R"({"event":"started","content_length":)" + length + "}");
  EXPECT_EQ(events[events.size() - 2], R"({"event":"progress","downloaded":)" + length + R"(,"total":)" + length + "}");
  EXPECT_EQ(events.back(), R"({"event":"finished"})");
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].rfind(R"({"event":"progress","downloaded":)", 0), 0u) << events[i];
  }
  EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), "new program");
  EXPECT_EQ(test::read_text_file(program_dir().parent_path() / "app.previous" / "norvel-desktop"), "old program");
  EXPECT_EQ(common::to_compact_text(to_json(state_.updater_status_snapshot().download)), R"({"kind":"ready"})");
  EXPECT_TRUE(log.contains("[Updater] 下载安装完成"));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, test::UpdateServer::manifest_path);
  EXPECT_FALSE(requests[1].authorization) << "the user's credential never goes to the download storage";
}

TEST_F(UpdateServerTest, ALegacySignatureAndABodyWithoutLengthAlsoInstall) {
  auto release = signed_release("1.0.6000", true);
  release.chunked = true;
  server_.publish(release);
  run(updater_manual_check(server_app()));
  auto events = download();
  // started, then a (started, progress) pair per piece while no length is known, then finished.
  ASSERT_GE(events.size(), 4u);
  ASSERT_EQ(events.size() % 2, 0u);
  EXPECT_EQ(events.front(), R"({"event":"started","content_length":null})");
  for (std::size_t i = 1; i + 1 < events.size(); i += 2) {
    EXPECT_EQ(events[i], R"({"event":"started","content_length":null})") << i;
    EXPECT_EQ(events[i + 1].rfind(R"({"event":"progress","downloaded":)", 0), 0u) << events[i + 1];
    EXPECT_NE(events[i + 1].find(R"("total":null})"), std::string::npos) << events[i + 1];
  }
  EXPECT_EQ(events.back(), R"({"event":"finished"})");
  EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), "new program");
}

TEST_F(UpdateServerTest, APackageChangedAfterSigningIsNeitherUnpackedNorInstalled) {
  auto release = signed_release("1.0.6000");
  release.package = test::make_tar_gz({test::file_item("norvel-desktop", "planted program", 0755)});
  server_.publish(release);
  run(updater_manual_check(server_app()));
  std::string error;
  auto events = download(&error);
  EXPECT_EQ(events.back(), R"({"event":"finished"})");
  EXPECT_EQ(error, "the package signature does not match the configured public key");
  EXPECT_EQ(test::read_text_file(program_dir() / "norvel-desktop"), "old program");
  EXPECT_FALSE(std::filesystem::exists(program_dir().parent_path() / "app.update-staging"));
}

TEST_F(UpdateServerTest, ServerFailuresReachTheWindowOfAManualCheck) {
  server_.serve_manifest(test::CannedResponse::with(503, "busy"));
  run(updater_manual_check(server_app()));
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  clock_.advance(500ms);
  EXPECT_TRUE(host_->wait_for_entry(
      R"(emit updater updater://error "更新检查失败：下载失败: HTTP 503 Service Unavailable")"))
      << testing::PrintToString(host_->journal());

  // Nobody listens on the endpoint any more.
  auto a = server_app();
  {
    test::UpdateServer gone;
    a.updater_endpoint = gone.endpoint();
  }
  host_->clear_journal();
  run(updater_manual_check(a));
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  clock_.advance(500ms);
  bool const delivered = host_->wait_for_prefix(R"(emit updater updater://error "更新检查失败：请求失败: )");
  EXPECT_TRUE(delivered) << testing::PrintToString(host_->journal());
}

}  // namespace
}  // namespace norvel::updater
