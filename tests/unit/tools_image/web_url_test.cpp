#include "builtin_tools/image_tools/private_host.hpp"
#include "builtin_tools/image_tools/web_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace norvel::tools {
namespace {

struct UrlCase {
  std::string input;
  std::optional<std::string> href;  // nullopt: the parse fails
};

// Expected values are what Node's URL (the WHATWG parser of V8's runtime) gives for each input.
TEST(WebUrl, ParsesLikeTheUrlStandard) {
  std::vector<UrlCase> const cases = {
      {"HTTP://Example.COM/a/../b/./c", "http://example.com/b/c"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0xffffffff/", "http://255.255.255.255/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::ffff:10.0.0.1]:8080/x", "http://[::ffff:a00:1]:8080/x"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[::1.2.3.4]/", "http://[::102:304]/"},
      {"  http://a.com/\t x\ny ", "http://a.com/%20xy"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://@host/", "http://host/"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://EXAMPLE.com:80", "http://example.com/"},
      {"http://example.com:08080/", "http://example.com:8080/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:///x", "http://x/"},
      {"http://münchen.de/", "http://xn--mnchen-3ya.de/"},
      {"https://☃.net/", "https://xn--n3h.net/"},
      {"http://xn--ls8h.la/", "http://xn--ls8h.la/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://ex_ample.com/", "http://ex_ample.com/"},
      {"http://example.com./", "http://example.com./"},
      {"http://a.b?x", "http://a.b/?x"},
      {"http://a.b#f", "http://a.b/#f"},
      {"http://a.b/p?q=<'>\"`{}^#f g`<", "http://a.b/p?q=%3C%27%3E%22`{}^#f%20g%60%3C"},
      {"http://a.b/p^`{}|x", "http://a.b/p^%60%7B%7D|x"},
      {"http://a.b/%2e%2E/x/.%2e/y", "http://a.b/y"},
      {"http://a.b/ü?ü#ü", "http://a.b/%C3%BC?%C3%BC#%C3%BC"},
      {"http://1.2.3.256/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://999999999999/", std::nullopt},
      {"http://0x100000000/", std::nullopt},
      {"http://1.0x1000000/", std::nullopt},
      {"http://foo.0x/", std::nullopt},
      {"http://foo.09/", std::nullopt},
      {"http://xn--zz.com/", std::nullopt},
      {"http://", std::nullopt},
      {"http://user@/", std::nullopt},
      {"http://a b/", std::nullopt},
      {"http://ex^ample/", std::nullopt},
      {"http://%zz.com/", std::nullopt},
      {"http://a%2Fb/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[::ffff:1.2.3]/", std::nullopt},
      {"http://host:99999/", std::nullopt},
      {"http://host:12a/", std::nullopt},
      {"ftp://host/", std::nullopt},
  };
  for (auto const& c : cases) {
    auto parsed = parse_web_url(c.input);
    if (c.href) {
      ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().message;
      EXPECT_EQ(parsed->href(), *c.href) << c.input;
    } else {
      EXPECT_FALSE(parsed) << c.input << " gave " << parsed->href();
    }
  }
}

TEST(WebUrl, ResolvesRedirectTargetsAgainstTheirBase) {
  auto base = parse_web_url("http://a.com/b/c/d?x#y");
  ASSERT_TRUE(base);
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"../e", "http://a.com/b/e"},
      {"//evil.com/x", "http://evil.com/x"},
      {"/abs", "http://a.com/abs"},
      {"?q", "http://a.com/b/c/d?q"},
      {"#z", "http://a.com/b/c/d?x#z"},
      {"", "http://a.com/b/c/d?x"},
      {"https://other/", "https://other/"},
      {"http:foo", "http://a.com/b/c/foo"},
      {"\\\\back\\slash", "http://back/slash"},
      {"e/../../../../f", "http://a.com/f"},
      {".", "http://a.com/b/c/"},
      {"..", "http://a.com/b/"},
      {"http://10.0.0.8/x.png", "http://10.0.0.8/x.png"},
  };
  for (auto const& [relative, expected] : cases) {
    auto parsed = parse_web_url(relative, &*base);
    ASSERT_TRUE(parsed) << relative << ": " << parsed.error().message;
    EXPECT_EQ(parsed->href(), expected) << relative;
  }
}

TEST(WebUrl, RequestUrlLeavesOutCredentialsAndFragment) {
  auto parsed = parse_web_url("https://user:secret@Host.example:8443/a%20b?q=1#frag");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->request_url(), "https://host.example:8443/a%20b?q=1");
  EXPECT_EQ(parsed->path_text(), "/a%20b");
}

TEST(ImageHosts, WebBranchIsChosenByPrefixOnly) {
  EXPECT_TRUE(is_http_url("  HTTPS://x/a.png"));
  EXPECT_TRUE(is_http_url("\u3000http://x"));  // Unicode white space counts as leading blank
  EXPECT_TRUE(is_http_url("hTTp://"));
  EXPECT_FALSE(is_http_url("ftp://x/a.png"));
  EXPECT_FALSE(is_http_url("/tmp/http://x"));
  EXPECT_FALSE(is_http_url("httpx://x"));
}

// Hosts are given as the parser serialises them; the tricky spellings of loopback and private
// addresses reach this test in their normalised form, through the parser.
TEST(ImageHosts, PrivateAndLoopbackHostsAreRefused) {
  for (std::string const host :
       {"localhost", " LocalHost ", "127.0.0.1", "127.0.0.2", "::1", "[::1]", "10.0.0.8", "192.168.1.1",
        "169.254.169.254", "172.16.0.1", "172.31.255.255", "172.016.0.1", "0.0.0.0", "100.64.0.1",
        "[::]", "[::ffff:7f00:1]", "[::ffff:a00:1]", "[::a00:1]", "[fc00::1]", "[fd12:3456::1]",
        "[fe80::1]", "[64:ff9b::a00:1]", "[2002:7f00:1::]", "224.0.0.1", "10.example.com", "localhost.",
        "img.localhost", "A.LOCALHOST.."})
    EXPECT_TRUE(is_private_host(host)) << host;
  for (std::string const host :
       {"172.15.0.1", "172.32.0.1", "172.", "172.x.0.1", "172.300.0.1", "example.com", "8.8.8.8",
        "[2001:4860:4860::8888]", "[::ffff:808:808]", "[::102:304]", "img.localhost.example", "1.2.3.4"})
    EXPECT_FALSE(is_private_host(host)) << host;
}

TEST(ImageHosts, EncodedLoopbackSpellingsAreRefusedAfterParsing) {
  for (std::string const url : {"http://2130706433/a.png", "http://0x7f.0.0.1/a.png", "http://0177.1/a.png",
                                "http://[::ffff:127.0.0.1]/a.png", "http://[0::1]/a.png", "http://LOCALHOST:8080/",
                                "http://0/a.png", "http://%31%30.0.0.1/"}) {
    auto parsed = parse_web_url(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_TRUE(is_private_host(parsed->host)) << url << " -> " << parsed->host;
  }
}

}  // namespace
}  // namespace norvel::tools
