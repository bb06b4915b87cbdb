// The client's state held by identity: what lies in an item, whatever path names it, and what
// counts for reading as against writing.
#include "common/client_state.hpp"

#include <gmock/gmock.h>

#include <fstream>

#include "platform/paths.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using norvel::common::ClientState;
using norvel::common::HeldState;
using View = norvel::common::StateItem::View;

namespace {

TEST(ClientState, WhatLiesInAnItemIsToldByTheFoldersOnItsWay) {
  norvel::test::TempFolder tmp;
  fs::path const root = fs::canonical(tmp.path());
  fs::create_directories(root / "dotfiles" / "config" / "app");
  fs::create_directories(root / "program");
  fs::create_directories(root / "mine");
  fs::create_directory_symlink("dotfiles/config", root / ".config");
  std::ofstream(root / "dotfiles" / "config" / "app" / "settings.json") << "{}";
  std::ofstream(root / "program" / "bin") << "x";
  std::ofstream(root / "entry.desktop") << "[Desktop Entry]\n";
  // A second name for the settings folder the client does not know of.
  fs::create_directory_symlink(root / "dotfiles" / "config" / "app", root / "mine" / "alias");
  // The client names its items as it does, through the link.
  HeldState const held = HeldState::of(ClientState{{root / ".config" / "app", View::Hidden},
                                                   {root / "program", View::ReadOnly},
                                                   {root / "entry.desktop", View::ReadOnly, true},
                                                   {root / "not-yet", View::Hidden}});
  struct Case {
    fs::path path;  // as a file tool resolves it
    bool read;
    bool write;
  };
  std::vector<Case> const cases{
      {root / "dotfiles" / "config" / "app" / "settings.json", true, true},
      {root / "dotfiles" / "config" / "app", true, true},
      {root / "dotfiles" / "config" / "app" / "new.json", true, true},
      {root / "program" / "bin", false, true},
      {root / "entry.desktop", false, true},
      {root / "not-yet" / "made-later", true, true},
      {root / "dotfiles" / "config" / "other.json", false, false},
      {root / "dotfiles", false, false},
      {root / "mine", false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.path);
    // The link-free form, as resolution gives it, and a form through another name.
    auto const resolved = norvel::platform::canonical_existing_prefix(c.path);
    ASSERT_TRUE(resolved);
    for (bool writing : {false, true}) {
      auto const holds = held.holds(*resolved, writing);
      ASSERT_TRUE(holds) << holds.error().message;
      EXPECT_EQ(*holds, writing ? c.write : c.read) << (writing ? "write" : "read");
    }
  }
  // Another name for an item is the item.
  auto const alias = held.holds(root / "mine" / "alias" / "settings.json", false);
  ASSERT_TRUE(alias);
  EXPECT_TRUE(*alias);
  EXPECT_TRUE(held.covers(root / "dotfiles" / "config" / "app" / "x", false));
  EXPECT_FALSE(held.covers(root / "program" / "x", false));
  EXPECT_TRUE(held.covers(root / "program" / "x", true));
}

}  // namespace
