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

}  // namespace
}  // namespace norvel::shell
