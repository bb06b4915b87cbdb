/*
 * Checks how the user's folders and interface languages are worked out from environment variables
 * and the user-dirs.dirs file. Each test puts its variables into a ScopedEnv, calls the lookup and
 * compares the answer. The environment belongs to the whole process, so these tests cannot run on
 * parallel threads. Where nothing usable is set, some lookups answer nullopt or an empty list,
 * while others have a fallback of their own.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using norvel::test::ScopedEnv;
using Env = std::map<std::string, std::optional<std::string>>;
using MaybePath = std::optional<fs::path>;

namespace {

void apply(ScopedEnv& scope, Env const& env) {
  for (auto const& [name, value] : env) scope.set(name, value);
}

// Each case names all three variables, with nullopt for an absent one, so that the environment the
// tests are started in does not decide the result.
struct FolderCase {
  char const* what;
  Env env;
  MaybePath roaming;
  MaybePath local;
};

// An XDG value counts only when it is an absolute path: "conf" and "" both give way to HOME, here
// /h/.config. A relative HOME is refused too, which leaves no folder at all.
TEST(KnownFolders, BaseFoldersFollowXdgThenHome) {
  std::optional<std::string> none;
  FolderCase const cases[] = {
      {"xdg set", {{"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}},
       "/x/conf", "/x/data"},
      {"home only", {{"XDG_CONFIG_HOME", none}, {"XDG_DATA_HOME", none}, {"HOME", "/h"}},
       "/h/.config", "/h/.local/share"},
      {"empty xdg", {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.config", "/h/.local/share"},
      {"relative xdg is invalid",
       {{"XDG_CONFIG_HOME", "conf"}, {"XDG_DATA_HOME", "data"}, {"HOME", "/h"}},
       "/h/.config", "/h/.local/share"},
      {"nothing set", {{"XDG_CONFIG_HOME", none}, {"XDG_DATA_HOME", none}, {"HOME", none}},
       std::nullopt, std::nullopt},
      {"relative home", {{"XDG_CONFIG_HOME", none}, {"XDG_DATA_HOME", none}, {"HOME", "h"}},
       std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    ScopedEnv scope;
    apply(scope, c.env);
    EXPECT_EQ(norvel::platform::roaming_app_data_dir(), c.roaming) << c.what;
    EXPECT_EQ(norvel::platform::local_app_data_dir(), c.local) << c.what;
  }
}

TEST(KnownFolders, ProfileFallsBackToPasswordDatabase) {
  ScopedEnv scope;
  scope.set("HOME", "/h");
  EXPECT_EQ(norvel::platform::profile_dir(), fs::path("/h"));
  scope.clear("HOME");
  // The answer now depends on the account running the test, so only its presence and form can be
  // checked.
  auto from_db = norvel::platform::profile_dir();
  ASSERT_TRUE(from_db.has_value());
  EXPECT_TRUE(from_db->is_absolute());
}

TEST(KnownFolders, TempFolderFromTmpdir) {
  ScopedEnv scope;
  scope.set("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(norvel::platform::temp_dir(), fs::path("/var/tmp/x"));
  scope.set("TMPDIR", "");
  EXPECT_EQ(norvel::platform::temp_dir(), fs::path("/tmp"));
  scope.set("TMPDIR", "relative");
  EXPECT_EQ(norvel::platform::temp_dir(), fs::path("/tmp"));
}

class DocumentsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "conf");
    scope_.set("HOME", root_.string()).set("XDG_CONFIG_HOME", (root_ / "conf").string());
  }
  // The temporary stream truncates the file and closes it at the end of the statement, so each
  // case replaces the one before and is on disk when the lookup reads it.
  void write_dirs(std::string const& text) { std::ofstream(root_ / "conf" / "user-dirs.dirs") << text; }

  norvel::test::TempFolder folder_;
  // Must stay declared after folder_, which it is initialised from; members are built in
  // declaration order.
  fs::path root_ = folder_.path();
  ScopedEnv scope_;
};

TEST_F(DocumentsDir, ReadsUserDirsFile) {
  struct Case {
    char const* file;
    std::optional<std::string> under_home;  // expected, relative to HOME; "/..." means absolute
  } const cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "Documents"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n", "文档"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", "My \"Docs\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", "b"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", std::nullopt},  // the home folder means disabled
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=$HOME/Documents\n", std::nullopt},  // unquoted is not the format
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
  };
  for (auto const& c : cases) {
    write_dirs(c.file);
    MaybePath expected;
    // front() needs a non-empty string, so no case may give "" here. A case with nullopt leaves
    // expected empty: the lookup must then find no folder.
    if (c.under_home)
      expected = c.under_home->front() == '/' ? fs::path(*c.under_home) : root_ / *c.under_home;
    EXPECT_EQ(norvel::platform::documents_dir(), expected) << c.file;
  }
}

TEST_F(DocumentsDir, AbsentWithoutFileOrHome) {
  EXPECT_EQ(norvel::platform::documents_dir(), std::nullopt);
  write_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
  // The file stays on disk, so the missing answer comes from the variables alone. Both have to go,
  // since either one can lead to a configuration folder.
  scope_.clear("HOME");
  scope_.clear("XDG_CONFIG_HOME");
  EXPECT_EQ(norvel::platform::documents_dir(), std::nullopt);
}

// The locale is the first non-empty one of LC_ALL, LC_MESSAGES and LANG. LANGUAGE, a list split at
// colons, goes before it, but only when a locale is set and is neither C nor POSIX. Empty and
// repeated entries drop out, so "::en::en:" gives just "en". A "C" entry names no language, so
// with LANG at de_DE the answer is "de-DE".
TEST(PreferredUiLanguages, FollowsGettextOrder) {
  std::optional<std::string> none;
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::vector<std::string> expected;
  } const cases[] = {
      {none, none, none, "zh_CN.UTF-8", {"zh-CN"}},
      {none, none, none, "en_GB", {"en-GB"}},
      {none, none, none, "sr_RS.UTF-8@latin", {"sr-RS"}},
      {none, "de_DE.UTF-8", none, "en_US.UTF-8", {"de-DE"}},
      {none, none, "fr_FR", "en_US.UTF-8", {"fr-FR"}},
      {none, "", "fr_FR", "en_US", {"fr-FR"}},
      {"zh_CN:en_US:en", none, none, "en_US.UTF-8", {"zh-CN", "en-US", "en"}},
      {"::en::en:", none, none, "de_DE", {"en"}},
      {"C", none, none, "de_DE", {"de-DE"}},
      {"", none, none, "de_DE", {"de-DE"}},
      {"de", none, none, "C", {}},  // a C locale switches LANGUAGE off
      {"de", none, none, "POSIX", {}},
      {"de", none, none, none, {}},
      {"de", none, none, "C.UTF-8", {"de"}},
      {none, none, none, "C.UTF-8", {}},
      {none, none, none, none, {}},
  };
  for (auto const& c : cases) {
    ScopedEnv scope;
    scope.set("LANGUAGE", c.language).set("LC_ALL", c.lc_all).set("LC_MESSAGES", c.lc_messages);
    scope.set("LANG", c.lang);
    // The vectors are compared in order, since the first language is the most preferred.
    EXPECT_EQ(norvel::platform::preferred_ui_languages(), c.expected)
        << "LANGUAGE=" << c.language.value_or("-") << " LC_ALL=" << c.lc_all.value_or("-")
        << " LC_MESSAGES=" << c.lc_messages.value_or("-") << " LANG=" << c.lang.value_or("-");
  }
}

}  // namespace
