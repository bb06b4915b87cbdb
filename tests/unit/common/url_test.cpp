// The URL parser refuses what Boost.URL 1.81 misreads: a host that an IPv4 prefix cut short.
#include "common/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvel {
namespace {

TEST(Url, AHostCutShortByAnIpv4PrefixIsRefused) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
  };
  for (auto const& c : std::vector<Case>{
           {"http://127.0.0.1.evil.example/", false, ""},
           {"https://127.0.0.1evil:8080/x", false, ""},
           {"http://127.0.0.1/path?q=1", true, "127.0.0.1"},
           {"http://127.0.0.1", true, "127.0.0.1"},
           {"https://example.org:443/a", true, "example.org"},
           {"mailto:someone@example.org", true, ""},
           {"pelmax-desktop-cn://run-flow?id=1", true, "run-flow"},
       }) {
    auto parsed = common::parse_uri(c.text);
    EXPECT_EQ(static_cast<bool>(parsed), c.ok) << c.text;
    if (parsed) {
      EXPECT_EQ(std::string(parsed->host()), c.host) << c.text;
    }
    EXPECT_EQ(static_cast<bool>(common::parse_absolute_uri(c.text)), c.ok) << c.text;
    EXPECT_EQ(static_cast<bool>(common::parse_uri_reference(c.text)), c.ok) << c.text;
  }
  // A relative reference has no authority and keeps its path as it is.
  EXPECT_TRUE(common::parse_uri_reference("main_app/index.html"));
}

}  // namespace
}  // namespace norvel
