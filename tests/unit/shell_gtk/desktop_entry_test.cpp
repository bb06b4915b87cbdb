#include "shell/gtk/desktop_entry.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>

#include <fstream>

namespace norvel::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string read_text(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SchemeHandler, TheDesktopEntryBecomesTheSchemesDefaultForThisUser) {
  norvel::test::TempFolder home;
  norvel::test::ScopedEnv env;
  env.set("HOME", home.path().string())
      .set("XDG_DATA_HOME", (home.path() / "data").string())
      .set("XDG_CONFIG_HOME", (home.path() / "config").string())
      .clear("XDG_CURRENT_DESKTOP");
  SchemeHandler handler{"pelmax-desktop-cn", "com.pelmax.desktop.cn.desktop", "Pelmax Desktop CN",
                        "/opt/My Apps/norvel-desktop"};
  auto before = scheme_handler_registered(handler);
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_FALSE(*before);

  auto registered = register_scheme_handler(handler);
  ASSERT_TRUE(registered) << registered.error().message;
  auto entry = read_text(home.path() / "data" / "applications" / "com.pelmax.desktop.cn.desktop");
  EXPECT_THAT(entry, HasSubstr("MimeType=x-scheme-handler/pelmax-desktop-cn;\n"));
  // The path with a space is quoted for the Exec key (whose backslashes the file format doubles).
  EXPECT_THAT(entry, HasSubstr("Exec=\"/opt/My Apps/norvel-desktop\" %u\n"));
  EXPECT_THAT(entry, HasSubstr("Type=Application\n"));
  EXPECT_TRUE(*scheme_handler_registered(handler));

  SchemeHandler other = handler;
  other.desktop_file_name = "someone.else.desktop";
  EXPECT_FALSE(*scheme_handler_registered(other));
  EXPECT_TRUE(current_executable());
}

TEST(Launcher, AVisibleEntryWithTheProgramsIconAndWindowClass) {
  norvel::test::TempFolder home;
  norvel::test::ScopedEnv env;
  env.set("HOME", home.path().string()).set("XDG_DATA_HOME", (home.path() / "data").string());
  platform::RgbaImage icon{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  LauncherEntry launcher{"com.pelmax.desktop.cn.launcher.desktop", "Pelmax Desktop CN", "/opt/My Apps/norvel-desktop",
                         "norvel-desktop", icon};
  auto written = install_launcher(launcher);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, home.path() / "data" / "applications" / "com.pelmax.desktop.cn.launcher.desktop");
  auto entry = read_text(*written);
  auto icon_file = home.path() / "data" / "com.pelmax.desktop.cn.launcher" / "icon.png";
  EXPECT_THAT(entry, HasSubstr("Type=Application\n"));
  EXPECT_THAT(entry, HasSubstr("Name=Pelmax Desktop CN\n"));
  EXPECT_THAT(entry, HasSubstr("Exec=\"/opt/My Apps/norvel-desktop\"\n"));
  EXPECT_THAT(entry, HasSubstr("Icon=" + icon_file.string() + "\n"));
  EXPECT_THAT(entry, HasSubstr("StartupWMClass=norvel-desktop\n"));
  EXPECT_THAT(entry, ::testing::Not(HasSubstr("NoDisplay")));
  EXPECT_THAT(entry, ::testing::Not(HasSubstr("MimeType")));
  EXPECT_EQ(read_text(icon_file).substr(1, 3), "PNG");
  EXPECT_EQ(fs::status(icon_file.parent_path()).permissions(), fs::perms::owner_all);

  launcher.icon.rgba.pop_back();
  EXPECT_FALSE(install_launcher(launcher));
}

}  // namespace
}  // namespace norvel::shell
