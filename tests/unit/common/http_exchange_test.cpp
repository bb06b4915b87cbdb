/*
 * Checks single HTTP exchanges against a local simulated server. A test fills in an exchange with
 * URL, method, headers, body or callbacks, performs it on a handle and compares the outcome with
 * what the server recorded. The outcome keeps apart a received head, a transport error and a stop
 * asked for by a callback, since these can occur in different combinations. Several tests reuse
 * one handle for successive exchanges, so settings of one must not leak into the next.
 */
#include "common/http_exchange.hpp"

#include "sim/upload/sim_http_server.hpp"

#include <gtest/gtest.h>

namespace norvel::common {
namespace {

using test::SimHttpServer;
using test::SimRequest;
using test::SimResponse;

// Asks for a direct connection, so that a proxy does not come between the test and its local
// server. The time limit keeps a stuck exchange from hanging the run.
HttpExchange exchange_to(std::string url) {
  HttpExchange exchange;
  exchange.url = std::move(url);
  exchange.proxy.kind = ProxyChoice::Kind::direct;
  exchange.time_limit = std::chrono::seconds(10);
  return exchange;
}

HttpHandle new_handle() {
  auto handle = HttpHandle::create();
  EXPECT_TRUE(handle);
  return std::move(*handle);
}

TEST(HttpExchange, RedirectsAreHandedBackNotFollowed) {
  // Any other path is answered with 200, so a redirect that was followed would show up both as a
  // different status and as a second request.
  SimHttpServer server([](SimRequest const& r) {
    if (r.target == "/moved") return SimResponse{302, {{"Location", "/elsewhere"}}, "", false, {}, {}};
    return SimResponse::json(200, "{}");
  });
  auto handle = new_handle();
  auto exchange = exchange_to(server.base_url() + "/moved");
  exchange.header_lines = {"Authorization: Bearer t"};
  auto outcome = perform_http_exchange(handle, exchange);
  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_TRUE(outcome.head_received);
  EXPECT_EQ(outcome.status, 302);
  EXPECT_EQ(find_header(outcome.headers, "location"), "/elsewhere");
  ASSERT_EQ(server.requests().size(), 1u) << "the second host never sees the request's headers";
}

TEST(HttpExchange, BodiesMethodsAndHeaderLinesGoOutAsGiven) {
  SimHttpServer server([](SimRequest const& r) { return SimResponse::json(201, "got " + r.method); });
  auto handle = new_handle();
  std::string collected;
  // Both methods go through the same handle, so the PUT also shows that nothing of the POST before
  // it sticks.
  for (std::string method : {"POST", "PUT"}) {
    auto exchange = exchange_to(server.base_url() + "/x");
    exchange.method = method;
    exchange.body = "payload";
    // A name with a semicolon is sent with an empty value, and a name with a bare colon is kept
    // out of the request, as the checks below confirm.
    exchange.header_lines = {"X-Empty;", "Expect:", "Accept:"};
    exchange.on_body = [&collected](std::string_view chunk) {
      collected.append(chunk);
      // Returning true lets the transfer go on. The text gathers over both exchanges, which gives
      // the joined string checked after the loop.
      return true;
    };
    auto outcome = perform_http_exchange(handle, exchange);
    EXPECT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.status, 201);
  }
  EXPECT_EQ(collected, "got POSTgot PUT");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (auto const& r : requests) {
    EXPECT_EQ(r.body, "payload") << r.method;
    // The lookup gives an optional, so an empty value differs from an absent header.
    EXPECT_EQ(r.header("X-Empty"), "") << "an empty value is still sent";
    EXPECT_FALSE(r.header("Expect")) << "a removed header stays away";
    EXPECT_FALSE(r.header("Accept"));
  }
  EXPECT_EQ(requests[1].method, "PUT");

  // An empty body on a POST is sent as an empty body, not read from anywhere else.
  auto empty = exchange_to(server.base_url() + "/y");
  // The handle has just sent "payload" twice. A Content-Length of 0 shows that the old body is not
  // sent again.
  empty.method = "POST";
  EXPECT_FALSE(perform_http_exchange(handle, empty).error);
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].header("Content-Length"), "0");
}

TEST(HttpExchange, FormFileAndTheShareTravelWithTheRequest) {
  SimHttpServer server([](SimRequest const&) { return SimResponse::json(200, "{}"); });
  auto share = HttpShare::create();
  ASSERT_TRUE(share);
  HttpFormPart const form{"file", "demo.zip", "application/zip", std::string("PK\x03\x04", 4)};
  // The two handles use the same share, which is created outside the loop and so outlives both of
  // them.
  for (int i = 0; i < 2; ++i) {
    auto handle = new_handle();
    auto exchange = exchange_to(server.base_url() + "/upload");
    exchange.method = "POST";
    // The exchange stores a pointer, so the form must stay alive until the call returns.
    exchange.form = &form;
    exchange.share = share->get();
    auto outcome = perform_http_exchange(handle, exchange);
    EXPECT_FALSE(outcome.error) << *outcome.error;
    EXPECT_FALSE(outcome.form_failed);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The boundary that follows is not known in advance, so the check stops at the prefix.
  EXPECT_EQ(requests[0].header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(requests[0].body.find("name=\"file\"; filename=\"demo.zip\""), std::string::npos);
  EXPECT_NE(requests[0].body.find("Content-Type: application/zip"), std::string::npos);
  EXPECT_NE(requests[0].body.find(std::string("PK\x03\x04", 4)), std::string::npos);
}

TEST(HttpExchange, FailuresBeforeAndAfterTheHead) {
  SimHttpServer server([](SimRequest const& r) {
    SimResponse response = SimResponse::json(200, "{}");
    // The head promises 10 bytes and just 3 follow, so the exchange fails after status and headers
    // have already arrived.
    if (r.target == "/short") response.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    return response;
  });
  auto handle = new_handle();

  auto outcome = perform_http_exchange(handle, exchange_to(server.base_url() + "/short"));
  EXPECT_TRUE(outcome.head_received);
  EXPECT_EQ(outcome.status, 200);
  ASSERT_TRUE(outcome.error) << "a body cut short is an error after the head";

  auto stopped = exchange_to(server.base_url() + "/ok");
  // Returning false from the head callback ends the exchange, which is flagged separately from an
  // error.
  stopped.on_head = [](long, std::vector<HttpHeader> const&) { return false; };
  outcome = perform_http_exchange(handle, stopped);
  EXPECT_TRUE(outcome.stopped_by_callback);
  EXPECT_FALSE(outcome.error) << "a stop asked for is not a failure";

  // The scheme is refused before any response head, so no server has to listen at this address.
  outcome = perform_http_exchange(handle, exchange_to("ftp://127.0.0.1/x"));
  EXPECT_FALSE(outcome.head_received);
  EXPECT_TRUE(outcome.error) << "only http and https are spoken";
}

TEST(HttpHeaders, FirstAndLastByNameIgnoringCase) {
  // The same name appears twice in different case with different values, so the first and last
  // lookups give a and b. "Content" finds nothing, because names must match in full.
  std::vector<HttpHeader> const headers{{"Content-Type", "a"}, {"X", "1"}, {"content-TYPE", "b"}};
  EXPECT_EQ(find_header(headers, "CONTENT-type"), "a");
  EXPECT_EQ(find_last_header(headers, "Content-Type"), "b");
  EXPECT_FALSE(find_header(headers, "Content"));
  EXPECT_FALSE(find_last_header(headers, "Y"));
}

}  // namespace
}  // namespace norvel::common
