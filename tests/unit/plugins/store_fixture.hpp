// A configuration folder of its own for each test, reached through XDG_CONFIG_HOME.
#pragma once

#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace norvel::test {

inline std::string file_text(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Missing parent folders are made first, since an ofstream does not create them; a file already
// there is replaced, not appended to.
inline void write_text(std::filesystem::path const& p, std::string const& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() {
    env_.set("XDG_CONFIG_HOME", (temp_.path() / "xdg").string());
    env_.set("HOME", (temp_.path() / "home").string());
  }
  std::filesystem::path config_folder() const { return temp_.path() / "xdg" / "norvel_desktop_cn"; }
  // Builds the path and creates nothing: user "7" gives file_monitor_configs_7.json inside
  // config_folder().
  std::filesystem::path user_file(std::string const& user) const {
    return config_folder() / ("file_monitor_configs_" + user + ".json");
  }
  std::filesystem::path root() const { return temp_.path(); }

  // Declared before env_ and so destroyed after it: the folder outlives the object that holds the
  // variables pointing into it.
  TempFolder temp_;
  ScopedEnv env_;
};

}  // namespace norvel::test
