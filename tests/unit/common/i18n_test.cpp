/*
 * Checks how the interface language is chosen at start, read from and saved to lang.json, and used
 * for tray labels. The tests that touch files build a LocaleFixture first, which points the
 * roaming folder and the system language at known values, and then call the locale functions,
 * which find their input through that environment. A LogCapture is opened once the setup is done,
 * so the expected lines come from the calls under test. Results and log lines are compared as
 * exact text, so rewording a message in the code breaks these tests.
 */
#include "common/i18n.hpp"

#include "file_text.hpp"
#include "scoped_env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvel::common {
namespace {

namespace fs = std::filesystem;
using test::file_text;
using test::write_text;
using testing::ElementsAre;

// A roaming folder for the test, with the given lang.json (none: no file) and system language.
struct LocaleFixture {
  LocaleFixture(std::optional<std::string> lang_json, std::optional<std::string> system_language) {
    test::use_roaming(env, roaming.path());
    // These variables take precedence over LANG in the usual POSIX lookup, so a value left over
    // from the machine running the tests could override the case's language.
    for (char const* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env.set(var, std::nullopt);
    env.set("LANG", system_language);
    // With no lang_json even the folder stays absent, which SaveLocale relies on to show that
    // saving creates it.
    if (lang_json) {
      fs::create_directories(dir());
      write_text(file(), *lang_json);
    }
  }
  fs::path dir() const { return roaming / "norvel_desktop_cn"; }
  fs::path file() const { return dir() / "lang.json"; }

  // Declared before env, so the folder is still there when env is destroyed.
  test::TempFolder roaming;
  test::ScopedEnv env;
};

struct InitialCase {
  char const* name;
  // No value means no file at all, while "{}" is a file that exists but holds no locale.
  std::optional<std::string> lang_json;
  std::optional<std::string> system_language;
  char const* expected;
  char const* debug_line;
};

TEST(Locale, InitialLocale) {
  // The rows follow the order of sources: lang.json, then the system language, then a fixed
  // default. An unsupported saved value does not end the search: with "fr-FR" saved, "en_US.UTF-8"
  // is cut to "en-US" and wins. The family match ignores case and region, so "ZH_TW" becomes
  // "ZH-TW" and gives zh-CN.
  InitialCase const cases[] = {
      {"saved choice wins", R"({"locale":"en-US"})", "zh_CN.UTF-8", "en-US",
       "[i18n] get_initial_locale: from lang.json = en-US"},
      {"unsupported saved value, English system", R"({"locale":"fr-FR"})", "en_US.UTF-8", "en-US",
       "[i18n] get_initial_locale: from OS 'en-US' -> en-US"},
      {"upper-case Chinese variant", std::nullopt, "ZH_TW", "zh-CN", "[i18n] get_initial_locale: from OS 'ZH-TW' -> zh-CN"},
      {"British English", std::nullopt, "en_GB.UTF-8", "en-US", "[i18n] get_initial_locale: from OS 'en-GB' -> en-US"},
      {"another language", std::nullopt, "de_DE.UTF-8", "zh-CN",
       "[i18n] get_initial_locale: OS 'de-DE' not in zh/en family, falling back"},
      {"no system language", "{}", std::nullopt, "zh-CN", "[i18n] get_initial_locale: from region default = zh-CN"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    LocaleFixture f(c.lang_json, c.system_language);
    test::LogCapture log;
    EXPECT_EQ(get_initial_locale(), c.expected);
    // Asks for the line among whatever else was logged, so extra warnings on the way do not fail a
    // case.
    EXPECT_TRUE(log.contains(c.debug_line)) << log.joined();
  }
}

// Each unusable file gives no value and exactly one warning. Columns count from 1: in the
// duplicate case the second key's closing quote is byte 26. Invalid UTF-8 is reported as a failed
// read, before any parsing error.
TEST(Locale, SavedLocaleIgnoresWhatDoesNotRead) {
  struct Case {
    std::string lang_json;
    char const* warning;
  } const cases[] = {
      {R"({"locale":"fr-FR"})", "[i18n] lang.json contains unsupported locale 'fr-FR', ignoring"},
      {"{}", "[i18n] lang.json parse failed: missing field `locale` at line 1 column 2, ignoring"},
      {R"({"locale":"zh-CN","locale":"en-US"})", "[i18n] lang.json parse failed: duplicate field `locale` at line 1 column 26, ignoring"},
      {"{\"locale\":\"\xFF\"}", "[i18n] lang.json read failed: stream did not contain valid UTF-8, ignoring"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.lang_json);
    LocaleFixture f(c.lang_json, std::nullopt);
    test::LogCapture log;
    EXPECT_FALSE(read_saved_locale());
    EXPECT_THAT(log.lines(), ElementsAre(c.warning));
  }
  // A missing file is the normal state before the first save, so it gives no value and no warning.
  LocaleFixture none(std::nullopt, std::nullopt);
  test::LogCapture log;
  EXPECT_FALSE(read_saved_locale());
  EXPECT_TRUE(log.lines().empty());
}

TEST(Locale, SaveLocale) {
  LocaleFixture f(std::nullopt, std::nullopt);
  test::LogCapture log;
  ASSERT_TRUE(set_locale_cmd("en-US"));  // the folder does not exist yet
  EXPECT_EQ(file_text(f.file()), "{\n  \"locale\": \"en-US\"\n}");
  // Must stay ahead of the later calls, because the capture is still open and the match is on the
  // whole list.
  EXPECT_THAT(log.lines(), ElementsAre("[i18n] set_locale persisted: en-US"));
  EXPECT_EQ(read_saved_locale(), "en-US");

  // The allowed names match by exact case, unlike the system language, and a refusal must leave
  // the saved file as it was.
  auto refused = set_locale_cmd("zh-cn");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, R"(Unsupported locale 'zh-cn', allowed: ["zh-CN", "en-US"])");
  EXPECT_EQ(file_text(f.file()), "{\n  \"locale\": \"en-US\"\n}");

  test::ScopedEnv env;
  test::no_roaming(env);
  EXPECT_EQ(save_locale("zh-CN").error().message, "Cannot determine config dir for lang.json");
}

TEST(Locale, SaveLocaleFailures) {
  LocaleFixture f(std::nullopt, std::nullopt);
  // An ordinary file takes the folder's name, so creating the folder must fail. Only the start of
  // the message is compared, because what follows can differ between systems.
  write_text(f.dir(), "a file where the folder should be");
  auto r = save_locale("zh-CN");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, testing::StartsWith("create config dir failed: "));

  fs::remove(f.dir());
  fs::create_directories(f.file());  // nothing can be written over a folder
  r = save_locale("zh-CN");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, testing::StartsWith("write lang.json failed: "));
}

TEST(Locale, TrayLabels) {
  struct Case {
    char const* id;
    char const* locale;
    char const* label;
  } const cases[] = {
      {"open_main", "zh-CN", "打开主窗口"}, {"open_main", "en-US", "Open Main Window"},
      {"quit", "zh-CN", "退出"},            {"quit", "en-US", "Quit"},
      {"quit", "zh-TW", "Quit"},
  };
  for (auto const& c : cases) EXPECT_EQ(tray_label(c.id, c.locale), c.label) << c.id << " " << c.locale;
  // Opened after the table, so the list holds just the line for the unknown id.
  test::LogCapture log;
  EXPECT_EQ(tray_label("settings", "zh-CN"), "?");
  EXPECT_THAT(log.lines(), ElementsAre("[i18n] tray_label unknown key 'settings', returning literal"));
}

}  // namespace
}  // namespace norvel::common
