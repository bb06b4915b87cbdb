/*
 * Drives the channel marker's read and update calls against real files in a temporary roaming
 * folder, and its event logging against captured log lines. The usual path is to put text in
 * channel.json, or leave it missing, call update_channel_marker or get_channel_marker, and compare
 * the reply, the bytes on disk and sometimes the log. The tests share a fixture that points the
 * environment at the folder, so the calls under test take no path. Failing updates must leave the
 * stored bytes as they were, while an update over a marker that does not parse moves that file
 * aside first.
 */
#include "common/channel.hpp"

#include "file_text.hpp"
#include "scoped_env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

#include <boost/process/environment.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvel::common {
namespace {

namespace fs = std::filesystem;
using test::file_text;
using test::write_text;
using testing::ElementsAre;
using testing::StartsWith;

// The constructor body runs after both members exist, so it can pass the folder's path to the
// environment helper. Members are destroyed in reverse order, so env goes while the folder it was
// pointed at still exists.
struct ChannelFixture : testing::Test {
  ChannelFixture() { test::use_roaming(env, roaming.path()); }
  fs::path dir() const { return roaming / "norvel_desktop_cn"; }
  fs::path file() const { return dir() / "channel.json"; }
  void store(std::string const& text) {
    // The fixture does not create this folder, and an output stream makes no parent folders, so
    // without this step the write would leave no file behind.
    fs::create_directories(dir());
    write_text(file(), text);
  }

  test::TempFolder roaming;
  test::ScopedEnv env;
};

TEST_F(ChannelFixture, NoMarkerThenAFirstUpdate) {
  EXPECT_EQ(get_channel_marker(), nullptr);
  auto reply = update_channel_marker({{"brand_title_name_cache", "品牌\"X\""}});
  ASSERT_TRUE(reply) << reply.error().message;
  // Neither id is in the patch, yet both come out as null. An absent template_installed_at is left
  // out instead.
  EXPECT_EQ(to_compact_text(*reply), R"({"template_id":null,"alias_id":null,"brand_title_name_cache":"品牌\"X\""})");
  EXPECT_EQ(file_text(file()),
            "{\n  \"template_id\": null,\n  \"alias_id\": null,\n  \"brand_title_name_cache\": \"品牌\\\"X\\\"\"\n}");
  EXPECT_EQ(to_compact_text(get_channel_marker()), to_compact_text(*reply));
}

TEST_F(ChannelFixture, MergesShallowlyAndKeepsNulls) {
  // The members are stored out of order on purpose: the reply puts the two ids and
  // template_installed_at first and the others after them in name order.
  store(R"({"zeta":{"a":1},"template_installed_at":"2025-01-01","alias_id":42,"template_id":"t1","beta":[1]})");
  test::LogCapture log;
  // The merge replaces top-level members whole, so zeta becomes {"b":2} and not {"a":1,"b":2}. A
  // null in the patch is stored as null and does not remove the member, even for
  // brand_title_name_cache, which was not there before.
  auto reply = update_channel_marker({{"template_id", nullptr}, {"brand_title_name_cache", nullptr}, {"zeta", {{"b", 2}}}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(to_compact_text(*reply),
            R"({"template_id":null,"alias_id":42,"template_installed_at":"2025-01-01","beta":[1],)"
            R"("brand_title_name_cache":null,"zeta":{"b":2}})");
  EXPECT_EQ(file_text(file()), to_pretty_text(*reply));
  auto const path = file().string();
  // The order of the lines shows the steps: the read reports the old marker with template_id t1,
  // and the write reports the merged one with None. The patch prints its keys sorted because
  // nlohmann::json keeps objects in a sorted map. extra_keys names just the members beyond the
  // three known ones.
  EXPECT_THAT(log.lines(),
              ElementsAre(R"([channel] update_channel_marker command 被前端调用: patch={"brand_title_name_cache":null,"template_id":null,"zeta":{"b":2}})",
                          "[channel] 尝试读取 channel marker: path=" + path,
                          "[channel] 读取成功: path=" + path +
                              R"(, alias_id=Some(42), template_id=Some("t1"), template_installed=true, extra_keys=["beta", "zeta"])",
                          "[channel] 写入 channel marker: path=" + path +
                              ", alias_id=Some(42), template_id=None, template_installed=true"));
}

TEST_F(ChannelFixture, FailuresLeaveTheFileUnchanged) {
  std::string const original = R"({"template_id":"t1","alias_id":7})";
  store(original);
  // The last number is 2^63, one more than the largest int64_t, so it is an integer that still
  // cannot be an alias_id. The two non-object patches fail before any merge, the other three when
  // the merged marker is read back.
  struct Case {
    char const* name;
    nlohmann::json patch;
    char const* error_start;
  } const cases[] = {
      {"array patch", nlohmann::json::array({1}), "patch 必须是 JSON object"},
      {"text patch", "x", "patch 必须是 JSON object"},
      {"quoted alias_id", {{"alias_id", "7"}}, "合并后反序列化 ChannelMarker 失败: invalid type: string \"7\", expected i64"},
      {"fractional alias_id", {{"alias_id", 1.5}}, "合并后反序列化 ChannelMarker 失败: invalid type: floating point"},
      {"alias_id above i64", {{"alias_id", 9223372036854775808u}},
       "合并后反序列化 ChannelMarker 失败: invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (auto const& c : cases) {
    auto r = update_channel_marker(c.patch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message, StartsWith(c.error_start)) << c.name;
    // Checked inside the loop, so a case that touches the file is reported under its own name.
    EXPECT_EQ(file_text(file()), original) << c.name;
  }

  // The temporary sibling cannot be created: the write fails and the old bytes stay.
  fs::path blocker = file();
  // The new extension replaces .json, so with process id 123 the path is channel.tmp.123. It must
  // equal the temporary name the writer picks; otherwise nothing is blocked and the update
  // succeeds.
  blocker.replace_extension("tmp." + std::to_string(boost::this_process::get_id()));
  fs::create_directories(blocker);
  auto r = update_channel_marker({{"k", 1}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("写入 channel.json 失败: "));
  EXPECT_EQ(file_text(file()), original);
  // Clean-up after the failed write must not remove something it did not create.
  EXPECT_TRUE(fs::is_directory(blocker));
}

TEST_F(ChannelFixture, FolderProblems) {
  // A plain file takes the folder's name, so creating the folder fails before there is any marker
  // to write.
  write_text(dir(), "a file where the folder should be");
  auto r = update_channel_marker(nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("创建目录失败: "));

  test::ScopedEnv no_folder;
  test::no_roaming(no_folder);
  // Without a roaming folder a read gives null just as a missing marker does, while an update
  // reports the reason.
  EXPECT_EQ(get_channel_marker(), nullptr);
  EXPECT_EQ(update_channel_marker(nlohmann::json::object()).error().message, "无法定位 APPDATA");
}

TEST_F(ChannelFixture, UnreadableMarkerReadsAsNoneAndAnUpdateStartsAfresh) {
  store(R"({"alias_id":1.5,"template_id":"t"})");
  {
    test::LogCapture log;
    EXPECT_EQ(get_channel_marker(), nullptr);
    // Column 15 is the last character of the number: the brace, the quoted key and the colon fill
    // columns 1 to 12, and 1.5 fills 13 to 15.
    EXPECT_TRUE(log.contains("[channel] 解析 channel.json 失败: invalid type: floating point `1.5`, expected i64 at line 1 column 15 (path=" +
                             file().string() + ")"))
        << log.joined();
  }
  auto reply = update_channel_marker({{"alias_id", 3}});
  ASSERT_TRUE(reply);
  // The old template_id "t" is not carried over: one bad member makes the whole stored marker
  // unusable.
  EXPECT_EQ(to_compact_text(*reply), R"({"template_id":null,"alias_id":3})");
  // The unreadable marker is kept beside the new one rather than lost.
  int aside = 0;
  // The rest of the name after the prefix is not fixed here, so the test counts matches instead of
  // opening a known path.
  for (auto const& e : fs::directory_iterator(dir())) {
    if (e.path().filename().string().starts_with("channel.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(file_text(e.path()), R"({"alias_id":1.5,"template_id":"t"})");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST(ChannelEvents, FrontendEventsAreLoggedInDebugNotation) {
  test::LogCapture log;
  // The detail is logged as a quoted string with its inner quotes escaped, not as JSON, and a
  // missing detail reads None.
  log_channel_frontend_event("app_config_synced", R"({"a":1})");
  log_channel_frontend_event("brand_fetch_failed", std::nullopt);
  EXPECT_THAT(log.lines(), ElementsAre(R"([channel][frontend] app_config_synced detail=Some("{\"a\":1}"))",
                                       "[channel][frontend] brand_fetch_failed detail=None"));
}

}  // namespace
}  // namespace norvel::common
