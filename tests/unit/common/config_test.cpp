/*
 * Checks how the two stored addresses, nats_url and api_base_url, are loaded with defaults and
 * saved to app_config.json. Loading reports no error: a missing or blank member takes its own
 * default, while a file that cannot be parsed as a whole gives both defaults. Saving does report
 * errors, creates the folders it needs and keeps an unreadable old file beside the new one. The
 * tests that touch files point the environment at a fresh temporary folder before the first load
 * or save.
 */
#include "common/app_error.hpp"
#include "common/config.hpp"
#include "common/settings.hpp"

#include "file_text.hpp"
#include "scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace norvel::common {
namespace {

namespace fs = std::filesystem;
using test::file_text;
using test::write_text;

std::string const default_api(settings::default_api_base_url);
std::string const default_nats(settings::default_nats_url);

TEST(AppConfigStore, BuiltInDefaultsHaveTheirShapes) {
  EXPECT_TRUE(default_api.starts_with("https://") && default_api.ends_with("/"));
  EXPECT_TRUE(default_nats.starts_with("wss://") && default_nats.ends_with("/nats/ws"));
}

struct LoadCase {
  char const* name;
  // An absent value means the file is not created at all, which differs from a file with empty or
  // broken text.
  std::optional<std::string> file;  // none: no file
  AppConfig expected;
};

TEST(AppConfigStore, LoadFallsBackFieldByField) {
  LoadCase const cases[] = {
      {"no file", std::nullopt, {default_nats, default_api}},
      {"blank nats_url only", R"({"nats_url":"   "})", {default_nats, default_api}},
      {"Unicode whitespace is blank too", "{\"api_base_url\":\"\xE3\x80\x80\\t\"}", {default_nats, default_api}},
      {"padded value kept untrimmed", R"({"nats_url":"  wss://x/nats/ws  "})", {"  wss://x/nats/ws  ", default_api}},
      {"both stored", R"({"api_base_url":"https://b/","nats_url":"wss://a","extra":[1]})", {"wss://a", "https://b/"}},
      {"wrong type voids the other member", R"({"nats_url":5,"api_base_url":"https://b/"})", {default_nats, default_api}},
      {"not JSON", "nats_url=wss://a", {default_nats, default_api}},
      {"repeated member", R"({"nats_url":"wss://a","nats_url":"wss://b"})", {default_nats, default_api}},
      {"not UTF-8", "{\"nats_url\":\"wss://\xC0\xAF\"}", {default_nats, default_api}},
      {"trailing text", R"({"nats_url":"wss://a"} x)", {default_nats, default_api}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's file from being read by the next.
    test::TempFolder roaming;
    test::ScopedEnv env;
    test::use_roaming(env, roaming.path());
    if (c.file) {
      fs::create_directories(roaming / "norvel_desktop_cn");
      write_text(roaming / "norvel_desktop_cn" / "app_config.json", *c.file);
    }
    EXPECT_EQ(load_app_config(), c.expected);
  }
}

TEST(AppConfigStore, WithoutRoamingFolder) {
  test::ScopedEnv env;
  test::no_roaming(env);
  EXPECT_FALSE(config_dir());
  EXPECT_EQ(load_app_config(), (AppConfig{default_nats, default_api}));
  // Load hides the missing folder behind the defaults, but a save has nowhere to put the data and
  // must say so.
  auto saved = save_app_config({"wss://a", std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(AppError::io(saved.error()).message(), "IO 错误: Cannot determine config dir");
}

TEST(AppConfigStore, SaveWritesTheWholeRecordAndCreatesTheFolder) {
  test::TempFolder roaming;
  test::ScopedEnv env;
  // None of the levels below the temporary folder exists yet, so the save has to create three
  // folders.
  test::use_roaming(env, (roaming / "not" / "yet").string());
  auto const file = roaming / "not" / "yet" / "norvel_desktop_cn" / "app_config.json";

  ASSERT_TRUE(save_app_config({"wss://a\\b", std::nullopt}));
  // The value holds one backslash, which JSON writes as two. The unset address is written as null
  // rather than left out, and the load below turns that null back into the default.
  EXPECT_EQ(file_text(file), "{\n  \"nats_url\": \"wss://a\\\\b\",\n  \"api_base_url\": null\n}");
  EXPECT_EQ(load_app_config(), (AppConfig{"wss://a\\b", default_api}));

  // Changing one setting is load, replace, save: the other keeps the default it was loaded with.
  fs::remove(file);
  AppConfig config = load_app_config();
  config.nats_url = "wss://changed";
  ASSERT_TRUE(save_app_config(config));
  // The default API address is now stored as text, not null, because the load had already filled
  // it in before the save.
  EXPECT_EQ(file_text(file), "{\n  \"nats_url\": \"wss://changed\",\n  \"api_base_url\": \"" + default_api + "\"\n}");
}

TEST(AppConfigStore, SaveKeepsAnUnreadableFileAside) {
  test::TempFolder roaming;
  test::ScopedEnv env;
  test::use_roaming(env, roaming.path());
  auto const dir = roaming / "norvel_desktop_cn";
  fs::create_directories(dir);
  write_text(dir / "app_config.json", "{\"nats_url\": \"wss://mine\",,}");
  ASSERT_TRUE(save_app_config({std::nullopt, "https://x/"}));
  int aside = 0;
  for (auto const& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("app_config.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(file_text(e.path()), "{\"nats_url\": \"wss://mine\",,}");
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(load_app_config(), (AppConfig{default_nats, "https://x/"}));
}

}  // namespace
}  // namespace norvel::common
