/*
 * Exercises three layers that build on each other: glob matching of whole strings, URL patterns
 * compared part by part, and an authority that decides whether a command key may be called. The
 * authority is read from a capabilities JSON document together with a development flag. It is then
 * asked with a key, a window label and a CallerPage, which holds a locality flag and a URL. The
 * embedded document serves the grant tests, and small inline documents serve the refusals.
 */
#include "context/capability.hpp"
#include "context/context.hpp"

#include <gtest/gtest.h>

namespace norvel::context {
namespace {

TEST(Glob, StarMatchesAnyRun) {
  struct Case {
    char const* pattern;
    char const* text;
    bool match;
  };
  // A star may stand for nothing, so mcp* takes mcp and a lone star takes the empty text. The
  // pattern must cover the whole text: *a*b fails on xxaxxbc because the final c is left over.
  for (auto const& c : std::vector<Case>{{"mcp*", "mcp", true},
                                         {"mcp*", "mcp-2", true},
                                         {"mcp*", "xmcp", false},
                                         {"main", "main", true},
                                         {"main", "main-2", false},
                                         {"*a*b", "xxaxxb", true},
                                         {"*a*b", "xxaxxbc", false},
                                         {"", "", true},
                                         {"*", "", true}}) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(UrlPattern, MatchesComponentWiseWithWidenedPathQueryAndFragment) {
  auto any_port = UrlPattern::parse("http://localhost:*");
  ASSERT_TRUE(any_port);
  EXPECT_TRUE(any_port->matches("http://localhost:4173/"));
  EXPECT_TRUE(any_port->matches("http://localhost:1/deep/path?q=1#frag"));
  // The wildcard port also takes a URL that writes no port.
  EXPECT_TRUE(any_port->matches("http://localhost/"));
  EXPECT_FALSE(any_port->matches("https://localhost:4173/"));
  // The host is compared to its end, so a longer name that merely begins with localhost does not
  // match.
  EXPECT_FALSE(any_port->matches("http://localhost.evil.com:4173/"));

  auto no_port = UrlPattern::parse("http://*");
  ASSERT_TRUE(no_port);
  EXPECT_TRUE(no_port->matches("http://example.com/x"));
  // A pattern without a port does not widen to other ports, unlike path, query and fragment, which
  // match when left out.
  EXPECT_FALSE(no_port->matches("http://example.com:8080/x"));
  EXPECT_FALSE(UrlPattern::parse("localhost:*"));
}

Authority authority(bool development) {
  auto a = Authority::from_capabilities(embedded_context_sources().capabilities_json, development);
  EXPECT_TRUE(a);
  return std::move(*a);
}

TEST(Authority, GrantsTheBuiltInCommandsToTheProgramsWindows) {
  auto a = authority(false);
  // Pins the size of the allowed set; adding or dropping an entry in the embedded capabilities
  // means changing this number.
  EXPECT_EQ(a.allowed().size(), 105u);
  CallerPage local{true, "norvel://localhost/"};
  struct Case {
    char const* key;
    char const* window;
    bool allowed;
  };
  // Numbered labels are granted per window: mcp-2, skills-3 and settings-2 may close themselves,
  // while runtime_setup is granted by its exact label and runtime_setup-2 is refused.
  for (auto const& c : std::vector<Case>{
           {"plugin:window|close", "main", true},
           {"plugin:window|close", "mcp-2", true},
           {"plugin:window|close", "skills-3", true},
           {"plugin:window|close", "settings-2", true},
           {"plugin:window|close", "runtime_setup", true},
           {"plugin:window|close", "runtime_setup-2", false},
           {"plugin:window|close", "updater-2", false},
           {"plugin:window|close", "stranger", false},
           {"plugin:shell|open", "main", true},
           {"plugin:updater|check", "main", false},
           {"plugin:process|restart", "main", false},
           {"plugin:window|set_title", "main", false},
           {"plugin:shell|execute", "main", false},
       }) {
    EXPECT_EQ(a.allows(c.key, c.window, c.window, local), c.allowed) << c.key << " from " << c.window;
  }
}

TEST(Authority, RemotePagesReachNothingExceptTheDevelopmentServerInDevelopmentBuilds) {
  // The false flag marks a page that is not local, so its URL decides the answer.
  CallerPage dev_server{false, "http://localhost:4173/index.html"};
  CallerPage plain_http{false, "http://example.com/"};
  CallerPage https{false, "https://app.pelmax.cn/main_app/"};

  auto release = authority(false);
  EXPECT_FALSE(release.allows("plugin:window|close", "main", "main", dev_server));
  // No plain-HTTP origin may open URLs through the shell, not even in window main.
  EXPECT_FALSE(release.allows("plugin:shell|open", "main", "main", plain_http));
  EXPECT_FALSE(release.allows("plugin:shell|open", "main", "main", https));

  auto development = authority(true);
  EXPECT_TRUE(development.allows("plugin:window|close", "settings", "settings", dev_server));
  EXPECT_TRUE(development.allows("plugin:window|close", "main", "main", {false, "http://127.0.0.1:5173/"}));
  // The development flag opens the local development server, not remote pages in general.
  EXPECT_FALSE(development.allows("plugin:shell|open", "main", "main", plain_http));
  EXPECT_FALSE(development.allows("plugin:window|close", "main", "main", https));
}

TEST(Authority, RefusesMalformedCapabilityDocuments) {
  // A bad document fails as a whole: here an array at the top level, then a command without the
  // plugin: prefix, then a remote URL with no scheme.
  EXPECT_FALSE(Authority::from_capabilities("[]", false));
  EXPECT_FALSE(Authority::from_capabilities(R"({"grants":[{"commands":["window|close"]}]})", false));
  EXPECT_FALSE(Authority::from_capabilities(R"({"grants":[{"remote":[{"url":"nope"}],"commands":[]}]})", false));
}

}  // namespace
}  // namespace norvel::context
