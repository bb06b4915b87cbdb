/*
 * Checks the files that registering a URL scheme and installing a launcher leave in a user's data
 * and config folders. Each test that writes points HOME and XDG_DATA_HOME at a temporary folder
 * before it calls the code, then reads the entries back and compares lines, icon bytes and
 * permissions. The scheme tests depend on the xdg-mime found through PATH, which the second one
 * replaces with a script that hangs. The icon parser is fed an icon file built in memory.
 */
#include "shell/gtk/desktop_entry.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <utility>
#include <vector>

namespace norvel::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing entry shows up as a failed match and not as an exception.
std::string read_text(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SchemeHandler, TheDesktopEntryBecomesTheSchemesDefaultForThisUser) {
  norvel::test::TempFolder home;
  norvel::test::ScopedEnv env;
  // The environment must be in place before the first handler call, or the calls would reach the
  // real user's defaults. XDG_CURRENT_DESKTOP is cleared because a desktop named there can bring
  // its own prefixed mimeapps.list into the lookup.
  env.set("HOME", home.path().string())
      .set("XDG_DATA_HOME", (home.path() / "data").string())
      .set("XDG_CONFIG_HOME", (home.path() / "config").string())
      .clear("XDG_CURRENT_DESKTOP");
  SchemeHandler handler{"pelmax-desktop-cn", "com.pelmax.desktop.cn.desktop", "Pelmax Desktop CN",
                        "/opt/My Apps/norvel-desktop"};
  // Asked before registering, so that the true answer further down can only come from the
  // registration. The result has two layers: whether the question could be asked, and the answer
  // itself.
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
  // The entry and the defaults list xdg-mime made are the user's alone.
  EXPECT_EQ(fs::status(home.path() / "data" / "applications" / "com.pelmax.desktop.cn.desktop").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The test does not fix which of the two lists receives the default, so each is checked only
  // where it exists. The registered check above is what shows that a default was recorded at all.
  for (auto const& list : {home.path() / "config" / "mimeapps.list", home.path() / "data" / "applications" / "mimeapps.list"}) {
    if (fs::exists(list)) {
      EXPECT_EQ(fs::status(list).permissions(), fs::perms::owner_read | fs::perms::owner_write) << list;
    }
  }

  // The scheme stays the same and only the file name differs: being registered means that the
  // default is this very entry, not that the scheme has some default.
  SchemeHandler other = handler;
  other.desktop_file_name = "someone.else.desktop";
  EXPECT_FALSE(*scheme_handler_registered(other));
  EXPECT_TRUE(current_executable());
}

TEST(SchemeHandler, AnXdgMimeThatNeverAnswersIsStoppedAtItsLimit) {
  norvel::test::TempFolder home;
  auto bin = home.path() / "bin";
  fs::create_directories(bin);
  {
    // The helper's own child holds the output pipe too: the answer comes only once the whole
    // group is gone.
    std::ofstream script(bin / "xdg-mime");
    // Both sleeps last 600 s against a limit of 300 ms, so the calls below cannot return because
    // the script finished by itself.
    script << "#!/bin/sh\nsleep 600 &\nsleep 600\n";
  }
  // The inner block has closed the script by now, which matters because Linux refuses to execute a
  // file that is still open for writing. The execute bit is needed for the search through PATH to
  // accept it.
  fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
  norvel::test::ScopedEnv env;
  // The stub's folder comes first and so hides an installed xdg-mime. The rest of PATH is kept
  // because the script itself has to find sleep.
  env.set("HOME", home.path().string())
      .set("XDG_DATA_HOME", (home.path() / "data").string())
      .set("PATH", bin.string() + ":" + std::getenv("PATH"));
  SchemeHandler handler{"pelmax-desktop-cn", "com.pelmax.desktop.cn.desktop", "Pelmax Desktop CN", "/opt/norvel-desktop",
                        std::chrono::milliseconds(300)};
  auto registered = register_scheme_handler(handler);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message, "xdg-mime did not answer within 0.300 s and was stopped");
  // The question has the same limit as the registration and runs into it on its own, with the same
  // message.
  auto asked = scheme_handler_registered(handler);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message, "xdg-mime did not answer within 0.300 s and was stopped");
  // The entry itself was still written.
  EXPECT_TRUE(fs::exists(home.path() / "data" / "applications" / "com.pelmax.desktop.cn.desktop"));
}

TEST(Launcher, AVisibleEntryWithTheProgramsIconAndWindowClass) {
  norvel::test::TempFolder home;
  norvel::test::ScopedEnv env;
  env.set("HOME", home.path().string()).set("XDG_DATA_HOME", (home.path() / "data").string());
  // Two pixels in one row at four bytes each, red, green, blue and alpha: opaque red, then blue at
  // alpha 128.
  platform::RgbaImage icon{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  LauncherEntry launcher{"com.pelmax.desktop.cn.launcher.desktop", "Pelmax Desktop CN", "/opt/My Apps/norvel-desktop",
                         "norvel-desktop", icon, {}};
  auto written = install_launcher(launcher);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, home.path() / "data" / "applications" / "com.pelmax.desktop.cn.launcher.desktop");
  auto entry = read_text(*written);
  // The icon's folder carries the entry's file name without ".desktop". No sized icons are given
  // here, so the Icon key holds this file's full path and not a theme name.
  auto icon_file = home.path() / "data" / "com.pelmax.desktop.cn.launcher" / "icon.png";
  EXPECT_THAT(entry, HasSubstr("Type=Application\n"));
  EXPECT_THAT(entry, HasSubstr("Name=Pelmax Desktop CN\n"));
  EXPECT_THAT(entry, HasSubstr("Exec=\"/opt/My Apps/norvel-desktop\"\n"));
  EXPECT_THAT(entry, HasSubstr("Icon=" + icon_file.string() + "\n"));
  EXPECT_THAT(entry, HasSubstr("StartupWMClass=norvel-desktop\n"));
  EXPECT_THAT(entry, ::testing::Not(HasSubstr("NoDisplay")));
  EXPECT_THAT(entry, ::testing::Not(HasSubstr("MimeType")));
  // A PNG signature starts with the byte 0x89, so the readable letters are at positions 1 to 3.
  EXPECT_EQ(read_text(icon_file).substr(1, 3), "PNG");
  EXPECT_EQ(fs::status(icon_file.parent_path()).permissions(), fs::perms::owner_all);

  // Seven bytes are left where 2 x 1 pixels need eight, and the install is refused.
  launcher.icon.rgba.pop_back();
  EXPECT_FALSE(install_launcher(launcher));
}

// An icon file of three images: a 16 px PNG, a 256 px PNG (side written as 0) and a 128 px image
// in another form, then an entry that points past the end of the file.
std::string icon_file() {
  auto const png = [](char tag) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4, tag); };
  std::vector<std::pair<int, std::string>> images = {{16, png('a')}, {0, png('b')}, {128, "BMPDATA!"}};
  // The six header bytes are three little-endian 16-bit numbers: 0, type 1 for icons, and a count
  // of 4, which includes the broken last entry.
  std::string head{0, 0, 1, 0, 4, 0};
  std::string body;
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v & 255), char(v >> 8 & 255), char(v >> 16 & 255), char(v >> 24 & 255)};
  };
  // Image data starts after the header and four directory entries of 16 bytes, at 6 + 64 = 70. The
  // images are 12, 12 and 8 bytes long and so lie at 70, 82 and 94.
  std::uint32_t offset = 6 + 4 * 16;
  for (auto const& [side, data] : images) {
    head += std::string{char(side), char(side), 0, 0, 1, 0, 32, 0} + le32(data.size()) + le32(offset + body.size());
    body += data;
  }
  // Its offset is 70 + 32 = 102, exactly the length of the file, while it claims 1000 bytes.
  head += std::string{char(200), char(200), 0, 0, 1, 0, 32, 0} + le32(1000) + le32(offset + body.size());
  return head + body;
}

TEST(Launcher, LargeIconsGoIntoTheUsersIconThemeAndTheEntryNamesThem) {
  // With a minimum of 128 the 16 px image is too small, the 128 px one is not a PNG and the last
  // entry runs past the end, which leaves the 256 px image. A minimum of 16 also lets the 16 px
  // image in, so the bound is inclusive.
  auto const icons = png_icons_of_ico(icon_file(), 128);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].size, 256);
  EXPECT_EQ(icons[0].png.substr(8), "bbbb");
  EXPECT_EQ(png_icons_of_ico(icon_file(), 16).size(), 2u);
  EXPECT_TRUE(png_icons_of_ico("not an icon", 16).empty());

  norvel::test::TempFolder home;
  norvel::test::ScopedEnv env;
  env.set("HOME", home.path().string()).set("XDG_DATA_HOME", (home.path() / "data").string());
  LauncherEntry launcher{"com.pelmax.desktop.cn.launcher.desktop", "Pelmax Desktop CN", "/opt/norvel-desktop",
                         "norvel-desktop", {}, {{128, "png-128"}, {256, "png-256"}}};
  auto written = install_launcher(launcher);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_THAT(read_text(*written), HasSubstr("Icon=com.pelmax.desktop.cn.launcher\n"));
  auto const private_file = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(*written).permissions(), private_file);
  for (auto side : {128, 256}) {
    auto file = home.path() / "data" / "icons" / "hicolor" / fmt::format("{0}x{0}", side) / "apps" /
                "com.pelmax.desktop.cn.launcher.png";
    // The data is stored byte for byte: "png-128" is no real PNG and still arrives unchanged.
    EXPECT_EQ(read_text(file), fmt::format("png-{}", side));
    EXPECT_EQ(fs::status(file).permissions(), private_file);
  }
}

}  // namespace
}  // namespace norvel::shell
