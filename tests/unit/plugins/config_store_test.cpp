/*
 * Checks the store that keeps one JSON list of configurations per user, down to its exact bytes,
 * and the checks applied to a record before it is polled. Changes are made by loading the list,
 * altering it and writing it back, so the tests look closely at what a bad load does to the next
 * save: text that doesn't parse counts as an empty list and is moved aside, while a file that
 * can't be read stops the save. Failures are compared by message, since the message is what
 * callers get. Stamps come from a fake clock that the tests advance themselves.
 */
#include "plugins/file_monitor/config_store.hpp"

#include "runtime/fake_clock.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace norvel::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::file_text;
using test::write_text;

// The backslash in the path has to be escaped in the file, and the types come with and without a
// dot to show that they are stored as given.
MonitorConfigFields fields(std::string name, bool enabled = true) {
  return {std::move(name), "C:\\inbox", {".pdf", "docx"}, "flow-1", "workflow", "file", enabled};
}

class ConfigStore : public test::StoreFixture {
 protected:
  runtime::FakeClock clock_;
};

TEST_F(ConfigStore, FirstCreateMakesTheFolderAndWritesThePrettyList) {
  // The folder must be absent at first, or the test would not show that the first save creates it.
  ASSERT_FALSE(fs::exists(config_folder()));
  auto first = create_config("u1", fields("发票"), clock_);
  ASSERT_TRUE(first) << first.error().message;
  // Half a second is included so that the second stamp needs a fraction, ".500", while the first
  // has none.
  clock_.advance(1500ms);
  auto second = create_config("u1", {"b", "/p", {}, "f2", "workflow", std::nullopt, false}, clock_);
  ASSERT_TRUE(second);

  EXPECT_EQ(first->created_at, "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(first->updated_at, first->created_at);
  EXPECT_EQ(second->created_at, "2025-01-01T00:00:01.500+00:00");
  EXPECT_NE(first->id, second->id);
  // A random UUID: the third group starts with the version digit 4, and the fourth with 8, 9, a or
  // b.
  std::regex const v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first->id, v4)) << first->id;

  // The exact bytes: two spaces per level, an empty list on one line, non-ASCII text left
  // unescaped, an unset variable name written as null, and no newline at the end.
  std::string const expected = "[\n  {\n    \"id\": \"" + first->id +
                               "\",\n"
                               "    \"name\": \"发票\",\n"
                               "    \"monitor_path\": \"C:\\\\inbox\",\n"
                               "    \"file_types\": [\n      \".pdf\",\n      \"docx\"\n    ],\n"
                               "    \"flow_id\": \"flow-1\",\n"
                               "    \"flow_type\": \"workflow\",\n"
                               "    \"variable_name\": \"file\",\n"
                               "    \"enabled\": true,\n"
                               "    \"created_at\": \"2025-01-01T00:00:00+00:00\",\n"
                               "    \"updated_at\": \"2025-01-01T00:00:00+00:00\"\n"
                               "  },\n  {\n    \"id\": \"" +
                               second->id +
                               "\",\n"
                               "    \"name\": \"b\",\n"
                               "    \"monitor_path\": \"/p\",\n"
                               "    \"file_types\": [],\n"
                               "    \"flow_id\": \"f2\",\n"
                               "    \"flow_type\": \"workflow\",\n"
                               "    \"variable_name\": null,\n"
                               "    \"enabled\": false,\n"
                               "    \"created_at\": \"2025-01-01T00:00:01.500+00:00\",\n"
                               "    \"updated_at\": \"2025-01-01T00:00:01.500+00:00\"\n"
                               "  }\n]";
  EXPECT_EQ(file_text(user_file("u1")), expected);
  EXPECT_FALSE(fs::exists(user_file("u2"))) << "other users keep having no file";

  auto loaded = load_config_file("u1");
  ASSERT_TRUE(loaded);
  // Reading the file back must give equal records in the same order.
  EXPECT_EQ(*loaded, (std::vector<MonitorConfig>{*first, *second}));
}

TEST(ConfigTimestamps, FractionUsesTheFewestExactDigits) {
  using namespace std::chrono;
  // A whole second, so the fraction in each row is all that follows the seconds.
  auto const base = system_clock::time_point(seconds(1738310709));  // 2025-01-31T08:05:09Z
  // The fraction has no digits, or three, six or nine. 123456700 ns doesn't fit in six, so it
  // takes nine with its zeros; 123456789 ns loses its last two digits first and gives the same
  // text.
  struct Case {
    nanoseconds fraction;
    char const* text;
  } const cases[] = {
      {0ns, "2025-01-31T08:05:09+00:00"},
      {123ms, "2025-01-31T08:05:09.123+00:00"},
      {123456us, "2025-01-31T08:05:09.123456+00:00"},
      {123456700ns, "2025-01-31T08:05:09.123456700+00:00"},
      {123456789ns, "2025-01-31T08:05:09.123456700+00:00"},  // read to 100 ns
  };
  // The cast is needed because the tick of system_clock differs between standard libraries and
  // need not be a nanosecond.
  for (auto const& c : cases)
    EXPECT_EQ(format_timestamp(base + duration_cast<system_clock::duration>(c.fraction)), c.text);
}

TEST_F(ConfigStore, LoadTreatsMissingAndUnparsableFilesAsEmpty) {
  // Lacks variable_name and has a key the record doesn't know. Neither may keep it from loading.
  std::string const good =
      R"({"id":"a","name":"n","monitor_path":"p","file_types":["txt"],"flow_id":"f","flow_type":"workflow",)"
      R"("enabled":true,"created_at":"c","updated_at":"u","extra":1})";
  struct Case {
    char const* name;
    // Without a value, no file is written for the row.
    std::optional<std::string> text;
    std::size_t count;
  } const cases[] = {
      {"no file", std::nullopt, 0},
      {"empty list", "[]", 0},
      {"not JSON", "{oops", 0},
      {"object, not list", R"({"a":1})", 0},
      {"record without enabled",
       R"([{"id":"a","name":"n","monitor_path":"p","file_types":[],"flow_id":"f",)"
       R"("flow_type":"w","created_at":"c","updated_at":"u"}])",
       0},
      {"enabled as a string",
       R"([{"id":"a","name":"n","monitor_path":"p","file_types":[],"flow_id":"f",)"
       R"("flow_type":"w","enabled":"true","created_at":"c","updated_at":"u"}])",
       0},
      {"record without variable_name", "[" + good + "]", 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left, so that "no file" holds and no row reads older text.
    fs::remove(user_file("u1"));
    if (c.text) write_text(user_file("u1"), *c.text);
    auto loaded = load_config_file("u1");
    // Text that doesn't parse is a success with no records, not an error; a required field that is
    // absent or has the wrong type counts as such too.
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->size(), c.count);
    if (c.count == 1) {
      EXPECT_FALSE(loaded->front().variable_name);
      EXPECT_EQ(loaded->front().file_types, std::vector<std::string>{"txt"});
    }
  }
}

TEST_F(ConfigStore, AFileThatCannotBeReadIsAnErrorAndNothingIsWritten) {
  struct Case {
    char const* name;
    // Puts something unreadable at the path of the user's file.
    std::function<void(fs::path const&)> make;
    char const* error;
  } const cases[] = {
      {"not UTF-8", [](fs::path const& p) { write_text(p, "[\"\xff\"]"); },
       "读取配置文件失败: stream did not contain valid UTF-8"},
      {"a folder in its place", [](fs::path const& p) { fs::create_directories(p); },
       "读取配置文件失败: Is a directory (os error 21)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Needs remove_all and not remove, since a row may leave a folder at this path.
    fs::remove_all(user_file("u1"));
    c.make(user_file("u1"));
    auto loaded = load_config_file("u1");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.error);
    // Creating has to load the list first, so it must fail with the very same message. Going on
    // with an empty list would replace records that could not be read.
    auto created = create_config("u1", fields("x"), clock_);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, c.error);
  }
  // The one entry is what the last row put there.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_folder()), fs::directory_iterator()), 1)
      << "no temporary or moved-aside file is left behind";
}

TEST_F(ConfigStore, AnUnparsableFileIsMovedAsideBeforeTheNextSaveReplacesIt) {
  // Cut off in the middle of a record. A load sees this as an empty list, so the save that follows
  // would wipe out the text if it were not moved aside first.
  write_text(user_file("u1"), "[{\"half\": ");
  auto created = create_config("u1", fields("x"), clock_);
  ASSERT_TRUE(created) << created.error().message;

  auto loaded = load_config_file("u1");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  std::vector<fs::path> aside;
  // The name ends in a part that isn't known beforehand, so the file is found by its prefix.
  for (auto const& e : fs::directory_iterator(config_folder()))
    if (e.path().filename().string().starts_with("file_monitor_configs_u1.json.corrupt-"))
      aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(file_text(aside[0]), "[{\"half\": ");
}

TEST_F(ConfigStore, UpdateToggleAndDeleteKeepPlaceAndStamps) {
  auto a = create_config("u1", fields("a"), clock_);
  auto b = create_config("u1", fields("b"), clock_);
  ASSERT_TRUE(a && b);

  clock_.advance(2s);
  // Replaces the fields as a whole: the variable name was "file" and is unset here, so it has to
  // become null in the file and not keep its old value.
  auto updated = update_config(
      "u1", a->id, {"a2", "/new", {"md"}, "f9", "workflow", std::nullopt, false}, clock_);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->id, a->id);
  EXPECT_EQ(updated->created_at, a->created_at);
  EXPECT_EQ(updated->updated_at, "2025-01-01T00:00:02+00:00");
  EXPECT_FALSE(updated->variable_name);
  EXPECT_NE(file_text(user_file("u1")).find("\"variable_name\": null"), std::string::npos);

  // Toggling takes the finished record from the caller and stores it as it is.
  MonitorConfig flipped = *updated;
  flipped.enabled = true;
  // Would show a new stamp: updated_at has to stay at second 2 and not move to second 7.
  clock_.advance(5s);
  auto toggled = toggle_config("u1", a->id, flipped);
  ASSERT_TRUE(toggled);
  auto list = load_config_file("u1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], flipped) << "the record keeps its place and its updated_at";
  EXPECT_EQ((*list)[1], *b);

  ASSERT_TRUE(delete_config("u1", a->id));
  ASSERT_TRUE(delete_config("u1", b->id));
  // Deleting the last record leaves a file with an empty list.
  EXPECT_EQ(file_text(user_file("u1")), "[]");
}

TEST_F(ConfigStore, AnUnknownIdChangesNothing) {
  auto a = create_config("u1", fields("a"), clock_);
  ASSERT_TRUE(a);
  std::string const before = file_text(user_file("u1"));
  // Catches a rewrite with the same bytes, which comparing the text alone would miss.
  auto const time_before = fs::last_write_time(user_file("u1"));

  auto updated = update_config("u1", "nope", fields("z"), clock_);
  auto toggled = toggle_config("u1", "nope", *a);
  // The first 35 of the id's 36 characters: ids must match in full, so a prefix finds nothing.
  auto deleted = delete_config("u1", a->id.substr(0, 35));
  for (auto const& message :
       {updated.error().message, toggled.error().message, deleted.error().message})
    EXPECT_EQ(message, "配置不存在");
  EXPECT_EQ(file_text(user_file("u1")), before);
  EXPECT_EQ(fs::last_write_time(user_file("u1")), time_before);
}

TEST_F(ConfigStore, SaveFailuresNameTheirStep) {
  auto const configs = std::vector<MonitorConfig>{};
  // A folder at the path of the file lets the folder step succeed and makes the write fail.
  fs::create_directories(user_file("u1"));
  auto write_failed = save_config_file("u1", configs);
  ASSERT_FALSE(write_failed);
  EXPECT_TRUE(write_failed.error().message.starts_with("写入配置文件失败: "))
      << write_failed.error().message;

  write_text(root() / "plain-file", "x");
  // The configuration folder would now have to be made below a regular file, so the step before
  // the write fails.
  env_.set("XDG_CONFIG_HOME", (root() / "plain-file").string());
  auto folder_failed = save_config_file("u1", configs);
  ASSERT_FALSE(folder_failed);
  EXPECT_EQ(folder_failed.error().message, "创建配置目录失败: Not a directory (os error 20)");
}

TEST_F(ConfigStore, UserIdsThatLeaveTheFolderAreRefused) {
  // Separators of both kinds, a drive-style colon, a NUL and the empty id. The NUL case gives its
  // length, because the string would otherwise end at "a" and test nothing.
  std::vector<std::string> const ids = {"../x", "a/b", "a\\b", "c:d", std::string("a\0b", 3), ""};
  for (auto const& id : ids) {
    SCOPED_TRACE(id);
    auto path = config_file_path(id);
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().message.starts_with("无效的用户ID")) << path.error().message;
    // Creating goes through the same check, so a refused id must not even make the folder.
    auto created = create_config(id, fields("x"), clock_);
    EXPECT_FALSE(created);
  }
  EXPECT_FALSE(fs::exists(config_folder()));
  EXPECT_FALSE(fs::exists(root() / "xdg" / "x"));
}

TEST_F(ConfigStore, WithoutAConfigurationFolderTheFileIsInTheCurrentFolder) {
  // With both variables gone, no folder can be derived from the environment, and the path falls
  // back to the current one. Only the path is worked out here; nothing is written.
  env_.clear("XDG_CONFIG_HOME").clear("HOME");
  auto path = config_file_path("u7");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, fs::path(".") / "file_monitor_configs_u7.json");
}

TEST(ConfigChecks, ValidationStopsAtTheFirstFailedCheck) {
  // Passes each check, so whatever a row changes is the sole reason for its failure.
  MonitorConfig const good{"id",       "n",          "/p", {".pdf"}, "f",
                           "workflow", std::nullopt, true, "c",      "u"};
  // The last row breaks two rules and expects the Flow message, which fixes the order of those
  // checks. The row with a single space shows that names aren't trimmed.
  struct Case {
    char const* name;
    std::function<void(MonitorConfig&)> change;
    char const* error;  // null: passes
  } const cases[] = {
      {"valid", [](MonitorConfig&) {}, nullptr},
      {"a blank name passes", [](MonitorConfig& c) { c.name = " "; }, nullptr},
      {"no name", [](MonitorConfig& c) { c.name.clear(); }, "配置名称不能为空"},
      {"no path", [](MonitorConfig& c) { c.monitor_path.clear(); }, "监控路径不能为空"},
      {"no flow", [](MonitorConfig& c) { c.flow_id.clear(); }, "Flow ID 不能为空"},
      {"no types", [](MonitorConfig& c) { c.file_types.clear(); }, "文件类型不能为空"},
      {"no flow and no types", [](MonitorConfig& c) { c.flow_id.clear(), c.file_types.clear(); },
       "Flow ID 不能为空"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that changes don't add up.
    MonitorConfig config = good;
    c.change(config);
    auto r = validate_monitor_config(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(ConfigChecks, WatchedExtensionsAreLowerCasedWithALeadingDot) {
  MonitorConfig config;
  // Six entries give five: ".PDF" and "pdf" fall together, the empty type becomes a lone dot, and
  // lower-casing reaches beyond ASCII.
  config.file_types = {".PDF", "docx", "", ".Md", "pdf", "ÄBC"};
  EXPECT_EQ(watched_extensions(config),
            (std::set<std::string>{".pdf", ".docx", ".", ".md", ".äbc"}));
}

}  // namespace
}  // namespace norvel::plugins
