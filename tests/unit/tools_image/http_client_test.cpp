/*
 * Drives an HTTP client against a simulated server that answers 200 to every request, then checks
 * how a proxy is picked from environment variables. The server's request log accumulates across
 * calls, so each expected count depends on the calls before it. The proxy checks likewise build on
 * one another: variables set earlier stay set, and each new one must win over or lose to them.
 */
#include "builtin_tools/image_tools/detail/http_client.hpp"
#include "builtin_tools/image_tools/detail/proxy_env.hpp"
#include "builtin_tools/image_tools/private_host.hpp"

#include "sim/upload/sim_http_server.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

namespace norvel::tools::detail {
namespace {

using test::SimHttpServer;
using test::SimRequest;
using test::SimResponse;

// The check runs on each resolved address before a socket exists: a name that resolves to a
// refused address (DNS rebinding, a hosts entry) is never contacted.
TEST(HttpClient, ConnectCheckRefusesAddressesBeforeConnecting) {
  SimHttpServer server([](SimRequest const&) { return SimResponse::json(200, "{}"); });
  // The predicate returns true to permit an address, so this client turns down the simulated
  // server's own private address.
  auto refusing = HttpClient::create(std::chrono::seconds(5), {ProxyChoice::Kind::direct, {}},
                                     [](boost::asio::ip::address const& a) { return !is_private_address(a); });
  ASSERT_TRUE(refusing);
  HttpRequest request;
  request.url = server.base_url() + "/x";
  auto outcome = refusing->perform(request);
  EXPECT_FALSE(outcome.head_received);
  EXPECT_TRUE(outcome.address_refused);
  ASSERT_TRUE(outcome.error);
  // The empty log shows from the server's side that no request arrived, independently of what the
  // client reports.
  EXPECT_TRUE(server.requests().empty());

  // The same client through a proxy leaves the name to the proxy, so no check applies.
  request.proxy = ProxyChoice{ProxyChoice::Kind::via, server.base_url()};
  // Names under .test are reserved and do not resolve publicly, so an answer here has to come
  // through the proxy.
  request.url = "http://example.test/y";
  outcome = refusing->perform(request);
  EXPECT_TRUE(outcome.head_received) << outcome.error.value_or("");
  ASSERT_EQ(server.requests().size(), 1u);
  // A proxy is sent the absolute URL as its target, not just the path "/y".
  EXPECT_EQ(server.requests()[0].target, "http://example.test/y");

  auto allowing = HttpClient::create(std::chrono::seconds(5), {ProxyChoice::Kind::direct, {}},
                                     [](boost::asio::ip::address const&) { return true; });
  ASSERT_TRUE(allowing);
  // A fresh request, because the earlier one still carries its proxy.
  HttpRequest direct;
  direct.url = server.base_url() + "/x";
  outcome = allowing->perform(direct);
  EXPECT_TRUE(outcome.head_received) << outcome.error.value_or("");
  EXPECT_EQ(outcome.status, 200);
  EXPECT_FALSE(outcome.address_refused);
  // The proxied request and this one; the refused attempt added nothing.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ProxyFromEnvironment, FollowsCurlsVariables) {
  test::ScopedEnv env;
  // Clears both spellings so that the machine's own proxy settings cannot decide the results.
  for (char const* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    env.clear(name);
  auto via = [](std::string_view scheme, std::string_view host) {
    auto choice = proxy_from_environment(scheme, host);
    return choice.kind == ProxyChoice::Kind::via ? choice.proxy : std::string("direct");
  };
  EXPECT_EQ(via("http", "a.test"), "direct");
  env.set("HTTP_PROXY", "http://upper:1");  // never read: a request header could set it in CGI
  EXPECT_EQ(via("http", "a.test"), "direct");
  env.set("HTTPS_PROXY", "http://secure:1");
  EXPECT_EQ(via("https", "a.test"), "http://secure:1");
  // Serves as the fallback for http, since HTTP_PROXY is still set but ignored.
  env.set("ALL_PROXY", "http://all:1");
  EXPECT_EQ(via("http", "a.test"), "http://all:1");
  env.set("http_proxy", "http://lower:1");
  EXPECT_EQ(via("http", "a.test"), "http://lower:1");

  env.set("no_proxy", " .internal.test, exact.test ,10.0.0.0/8,[::1], fd00::/8");
  for (auto const& [host, expected] : std::vector<std::pair<std::string, std::string>>{
           {"internal.test", "direct"}, {"x.internal.test", "direct"}, {"X.INTERNAL.TEST.", "direct"},
           {"notinternal.test", "http://lower:1"}, {"exact.test", "direct"}, {"sub.exact.test", "direct"},
           {"10.1.2.3", "direct"}, {"11.0.0.1", "http://lower:1"}, {"[::1]", "direct"},
           {"[fd00::5]", "direct"}, {"[fe80::1]", "http://lower:1"}})
    EXPECT_EQ(via("http", host), expected) << host;
  env.set("no_proxy", "*");
  EXPECT_EQ(via("http", "anything.test"), "direct");
}

}  // namespace
}  // namespace norvel::tools::detail
