// The pages and the host must agree: every command a page invokes exists, and the frame bridge's
// whitelist is exactly the set of commands marked for the framed web application.
#include "context/context.hpp"
#include "shell/command_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include "support/paths.hpp"

namespace norvel::shell {
namespace {

namespace fs = std::filesystem;

std::string read(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The quoted string literal starting at `pos` (a ', " or `), or empty for a template with holes.
std::string literal_at(std::string const& text, std::size_t pos) {
  char quote = text[pos];
  auto end = text.find(quote, pos + 1);
  auto value = text.substr(pos + 1, end - pos - 1);
  if (quote == '`' && value.find("${") != std::string::npos) return {};
  return value;
}

struct PageSources {
  std::map<std::string, std::string> files;  // path below web/src -> text

  PageSources() {
    fs::path root = norvel::test::source_dir() / "web" / "src";
    for (auto const& e : fs::recursive_directory_iterator(root)) {
      auto name = e.path().filename().string();
      bool source = name.ends_with(".ts") || name.ends_with(".tsx");
      bool test = name.find(".test.") != std::string::npos || e.path().string().find("/tests/") != std::string::npos;
      if (e.is_regular_file() && source && !test) files[fs::relative(e.path(), root).string()] = read(e.path());
    }
  }

  // Every literal command name passed to an invoke call.
  std::set<std::string> invoked() const {
    std::set<std::string> names;
    for (auto const& [path, text] : files) {
      for (auto at = text.find("invoke"); at != std::string::npos; at = text.find("invoke", at + 6)) {
        auto p = at + 6;
        if (p < text.size() && text[p] == '<') {
          int depth = 0;
          for (; p < text.size(); ++p) {
            if (text[p] == '<') ++depth;
            if (text[p] == '>' && --depth == 0) break;
          }
          ++p;
        }
        if (p >= text.size() || text[p] != '(') continue;
        ++p;
        if (p < text.size() && (text[p] == '\'' || text[p] == '"' || text[p] == '`')) {
          if (auto name = literal_at(text, p); !name.empty()) names.insert(name);
        }
      }
    }
    return names;
  }

  // The string literals between `open` and `stop` after `marker` in `file` (an array or a union).
  std::vector<std::string> literals_after(std::string const& file, std::string const& marker, std::string const& open,
                                          char stop) const {
    auto const& text = files.at(file);
    auto at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    at = text.find(open, at);
    std::vector<std::string> out;
    auto end = text.find(stop, at + open.size());
    for (auto p = at + open.size(); p < end; ++p) {
      if (text[p] == '\'' || text[p] == '"') {
        out.push_back(literal_at(text, p));
        p = text.find(text[p], p + 1);
      }
    }
    return out;
  }
};

TEST(PageContract, EveryCommandThePagesInvokeIsKnownToTheHost) {
  PageSources pages;
  ASSERT_FALSE(pages.files.empty());
  auto table = command_table();
  std::set<std::string> commands;
  for (auto const& spec : table) commands.emplace(spec.name);
  auto authority = context::Authority::from_capabilities(context::embedded_context_sources().capabilities_json, false);
  ASSERT_TRUE(authority);

  auto invoked = pages.invoked();
  EXPECT_GT(invoked.size(), 10u);
  for (auto const& name : invoked) {
    if (is_builtin_command(name)) {
      EXPECT_TRUE(authority->allowed().count(builtin_command_key(name))) << name << " is no granted built-in command";
    } else {
      EXPECT_TRUE(commands.count(name)) << name << " is not in the command table";
    }
  }
  // Window operations are invoked as "window|" + op.
  auto ops = pages.literals_after("host.ts", "type WindowOp", "=", ';');
  EXPECT_THAT(ops, ::testing::Contains("toggleMaximize"));
  for (auto const& op : ops) {
    EXPECT_TRUE(authority->allowed().count(builtin_command_key("window|" + op))) << op;
  }
}

TEST(PageContract, TheFrameWhitelistIsTheSetOfFrameCommands) {
  PageSources pages;
  auto whitelist = pages.literals_after("bridge-protocol.ts", "ALLOWED_FRAME_COMMANDS", "= [", ']');
  std::set<std::string> listed(whitelist.begin(), whitelist.end());
  EXPECT_EQ(listed.size(), whitelist.size());
  std::set<std::string> frame;
  for (auto const& spec : command_table()) {
    if (spec.frame) frame.emplace(spec.name);
  }
  EXPECT_EQ(listed, frame);
  EXPECT_EQ(frame.size(), 29u);
}

}  // namespace
}  // namespace norvel::shell
