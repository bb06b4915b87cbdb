#include "builtin_tools/image_tools/timings.hpp"
#include "builtin_tools/image_tools/upload_client.hpp"

#include "image_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace norvel::tools {
namespace {

using test::FakePlatform;
using test::ScopedEnv;
using test::SimHttpServer;
using test::SimRequest;
using test::SimResponse;

// Every test starts from an environment without proxies and with a configuration folder of its
// own, so neither the machine's settings nor another test leak in.
class UploadClientTest : public ::testing::Test {
 protected:
  UploadClientTest() {
    for (char const* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.clear(name);
    env_.set("XDG_CONFIG_HOME", config_home_.path().string());
    env_.clear("NORVEL_MAIN_API_BASE");
  }
  ~UploadClientTest() override { set_image_tool_timings({}); }

  void write_config(std::string const& api_base_url) {
    auto dir = config_home_.path() / "norvel_desktop_cn";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "app_config.json") << nlohmann::json{{"api_base_url", api_base_url}}.dump();
  }
  void use_platform(FakePlatform const& platform) { env_.set("NORVEL_MAIN_API_BASE", platform.main_api_base()); }

  ScopedEnv env_;
  test::TempFolder config_home_;
};

TEST_F(UploadClientTest, TokenAddressComesFromEnvironmentThenConfiguration) {
  write_config("https://web.example.test//");
  EXPECT_EQ(upload_token_url(), "https://web.example.test/main-api/files/upload-token");

  env_.set("NORVEL_MAIN_API_BASE", " \t ");
  EXPECT_EQ(upload_token_url(), "https://web.example.test/main-api/files/upload-token");

  env_.set("NORVEL_MAIN_API_BASE", "http://api.example.test/root//");
  EXPECT_EQ(main_api_base(), "http://api.example.test/root//");
  EXPECT_EQ(upload_token_url(), "http://api.example.test/root/files/upload-token");

  env_.set("NORVEL_MAIN_API_BASE", " http://api.example.test/x");  // kept untrimmed
  EXPECT_EQ(main_api_base(), " http://api.example.test/x");
}

TEST_F(UploadClientTest, LoopbackHostsAreRecognisedByTextAlone) {
  for (std::string const url : {"http://LOCALHOST/a", "http://127.0.0.1:9/x", "https://127.1.2.3", "http://[::1]:80/",
                                "http://[::1]", "http://localhost?x"})
    EXPECT_TRUE(is_loopback_url(url)) << url;
  for (std::string const url : {"http://128.0.0.1/", "http://localhost.example.test/", "127.0.0.1/no-scheme",
                                "http:///path", "http://[::2]/", "http://user@localhost/"})
    EXPECT_FALSE(is_loopback_url(url)) << url;
}

TEST_F(UploadClientTest, TokenRequestSendsBearerAndCompactBodyAndReadsTheAnswer) {
  FakePlatform platform([](SimRequest const& r) -> std::optional<SimResponse> {
    if (r.method != "POST") return std::nullopt;
    return SimResponse::json(200, R"({"backend":"s3","presigned_put_url":"http://127.0.0.1:1/p","public_url":"",
        "attachment_ttl_days":0,"required_headers":{"Content-Type":"image/png","X-Num":1,"x-amz-acl":"private"}})");
  });
  use_platform(platform);
  auto token = request_upload_token("tok-1", "flow-9", "报告 1.png", "image/png", 123);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->backend, "s3");
  EXPECT_EQ(token->public_url, "");
  EXPECT_EQ(token->attachment_ttl_days, 0u);
  EXPECT_EQ(token->required_headers,
            (std::map<std::string, std::string>{{"Content-Type", "image/png"}, {"x-amz-acl", "private"}}));

  auto const sent = platform.token_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"content_type":"image/png","file_size":123,"filename":"报告 1.png","flow_id":"flow-9"})");
  EXPECT_FALSE(sent[0].header("User-Agent"));
}

TEST_F(UploadClientTest, TokenAnswersAndTheirTexts) {
  std::string long_chinese;  // 300 bytes
  for (int i = 0; i < 100; ++i) long_chinese += "错";
  std::string const cut_chinese = long_chinese.substr(0, 198);  // 66 whole characters

  struct Case {
    int status;
    std::string body;
    std::string expected;  // error text, or "ttl=<n>" for a success
  };
  std::vector<Case> const cases = {
      {401, R"({"detail":"Token expired"})", "upload-token 接口返回 401 Unauthorized: Token expired"},
      {400, R"({"message":"m","detail":"d"})", "upload-token 接口返回 400 Bad Request: m"},
      {400, R"({"message":"","detail":"d"})", "upload-token 接口返回 400 Bad Request: "},
      {400, R"({"message":5,"detail":"d"})", "upload-token 接口返回 400 Bad Request: d"},
      {404, R"({"detail":["x"]})", R"(upload-token 接口返回 404 Not Found: {"detail":["x"]})"},
      {599, "oops", "upload-token 接口返回 599 <unknown status code>: oops"},
      {500, long_chinese, "upload-token 接口返回 500 Internal Server Error: " + cut_chinese},
      {200, "[]", "响应缺少 backend 字段"},
      {200, R"({"backend":1})", "响应缺少 backend 字段"},
      {200, R"({"backend":"b","public_url":"u"})", "响应缺少 presigned_put_url 字段"},
      {200, R"({"backend":"b","presigned_put_url":"p"})", "响应缺少 public_url 字段"},
      {200, R"({"backend":"b","presigned_put_url":"p","public_url":"u","attachment_ttl_days":-1})", "ttl=30"},
      {200, R"({"backend":"b","presigned_put_url":"p","public_url":"u","attachment_ttl_days":7.5})", "ttl=30"},
      {200, R"({"backend":"b","presigned_put_url":"p","public_url":"u","attachment_ttl_days":"7"})", "ttl=30"},
      {200, R"({"backend":"b","presigned_put_url":"p","public_url":"u","attachment_ttl_days":null})", "ttl=30"},
      {200, R"({"backend":"b","presigned_put_url":"p","public_url":"u","attachment_ttl_days":12})", "ttl=12"},
  };
  std::size_t index = 0;
  FakePlatform platform([&](SimRequest const&) -> std::optional<SimResponse> {
    return SimResponse::json(cases[index].status, cases[index].body);
  });
  use_platform(platform);
  for (; index < cases.size(); ++index) {
    auto const& c = cases[index];
    auto token = request_upload_token("t", "f", "n", "text/plain", 1);
    if (c.expected.rfind("ttl=", 0) == 0) {
      ASSERT_TRUE(token) << c.body << ": " << token.error().message;
      EXPECT_EQ("ttl=" + std::to_string(token->attachment_ttl_days), c.expected) << c.body;
      EXPECT_TRUE(token->required_headers.empty());
    } else {
      ASSERT_FALSE(token) << c.body;
      EXPECT_EQ(token.error().message, c.expected) << c.body;
    }
  }
}

// An answer that goes on is read only up to the limit, stated length or not, and fails as an
// answer that could not be read; one that ends at the limit is read whole.
TEST_F(UploadClientTest, TheTokenAnswerIsReadOnlyUpToItsLimit) {
  std::string const token = R"({"backend":"b","presigned_put_url":"p","public_url":"u"})";
  auto padded = [&token](std::size_t size) { return token + std::string(size - token.size(), ' '); };
  std::string const too_long = "读取 upload-token 响应失败: the answer is longer than 1048576 bytes";
  struct Case {
    std::string label;
    int status;
    std::string body;
    bool chunked;
    std::string expected;  // empty: the token is read
  };
  std::vector<Case> const cases = {
      {"at the limit", 200, padded(UPLOAD_TOKEN_ANSWER_LIMIT), false, ""},
      {"at the limit, chunked", 200, padded(UPLOAD_TOKEN_ANSWER_LIMIT), true, ""},
      {"a byte beyond", 200, padded(UPLOAD_TOKEN_ANSWER_LIMIT + 1), false, too_long},
      {"32 MiB, chunked", 200, padded(32u << 20), true, too_long},
      {"a failure's 32 MiB", 500, std::string(32u << 20, 'x'), true, too_long},
  };
  std::size_t index = 0;
  FakePlatform platform([&](SimRequest const&) -> std::optional<SimResponse> {
    SimResponse r = SimResponse::json(cases[index].status, cases[index].body);
    r.chunked = cases[index].chunked;
    return r;
  });
  use_platform(platform);
  for (; index < cases.size(); ++index) {
    auto const& c = cases[index];
    SCOPED_TRACE(c.label);
    auto answer = request_upload_token("t", "f", "n", "text/plain", 1);
    if (c.expected.empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->public_url, "u");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.expected);
    }
  }
}

TEST_F(UploadClientTest, UnparsableSuccessBodyShowsParserTextAndBody) {
  std::string body;
  FakePlatform platform([&](SimRequest const&) -> std::optional<SimResponse> { return SimResponse::json(200, body); });
  use_platform(platform);
  for (std::string const& b : {std::string(), std::string("{not json")}) {
    body = b;
    auto token = request_upload_token("t", "f", "n", "text/plain", 1);
    ASSERT_FALSE(token);
    auto const& text = token.error().message;
    EXPECT_EQ(text.rfind("解析 upload-token 响应 JSON 失败: ", 0), 0u) << text;
    EXPECT_NE(text.find("parse error"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" | body=" + b)) << text;
  }
}

TEST_F(UploadClientTest, TokenRequestFailuresBeforeAnAnswer) {
  FakePlatform platform([](SimRequest const&) -> std::optional<SimResponse> {
    SimResponse slow = SimResponse::json(200, "{}");
    slow.delay = std::chrono::milliseconds(3000);
    return slow;
  });
  use_platform(platform);

  // A header value cannot carry a line break: refused before anything is sent.
  auto bad = request_upload_token("tok\r\nX-Injected: 1", "f", "n", "text/plain", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "请求 upload-token 接口失败: invalid HTTP header value for Authorization");
  EXPECT_TRUE(platform.token_requests().empty());

  set_image_tool_timings({.upload_token_request = std::chrono::milliseconds(200)});
  auto slow = request_upload_token("t", "f", "n", "text/plain", 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message.rfind("请求 upload-token 接口失败: ", 0), 0u) << slow.error().message;
  EXPECT_NE(slow.error().message.find("timed out"), std::string::npos) << slow.error().message;

  env_.set("NORVEL_MAIN_API_BASE", "http://127.0.0.1:1/main-api");
  auto refused = request_upload_token("t", "f", "n", "text/plain", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("请求 upload-token 接口失败: ", 0), 0u) << refused.error().message;

  env_.set("NORVEL_MAIN_API_BASE", "not a url");
  EXPECT_EQ(request_upload_token("t", "f", "n", "text/plain", 1).error().message.rfind("请求 upload-token 接口失败: ", 0),
            0u);
}

// Other hosts go through the environment's proxy; loopback hosts never do.
TEST_F(UploadClientTest, ProxyIsSkippedOnlyForLoopbackHosts) {
  SimHttpServer proxy([](SimRequest const& r) {
    if (r.target == "http://upload.example.test/main-api/files/upload-token")
      return SimResponse::json(200, R"({"backend":"via-proxy","presigned_put_url":"p","public_url":"u"})");
    return SimResponse::json(502, R"({"message":"unexpected target"})");
  });
  env_.set("http_proxy", proxy.base_url());
  env_.set("NORVEL_MAIN_API_BASE", "http://upload.example.test/main-api");
  auto via = request_upload_token("t", "f", "n", "text/plain", 1);
  ASSERT_TRUE(via) << via.error().message;
  EXPECT_EQ(via->backend, "via-proxy");

  FakePlatform platform;
  env_.set("http_proxy", "http://127.0.0.1:1");  // a dead proxy: using it would fail
  env_.set("NORVEL_MAIN_API_BASE", "http://LOCALHOST:" + std::to_string(platform.server.port()) + "/main-api");
  auto direct = request_upload_token("t", "f", "n", "text/plain", 1);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->backend, "sim");
}

TEST_F(UploadClientTest, PresignedPutCarriesExactlyTheRequiredHeaders) {
  int status = 200;
  std::string answer_body;
  SimHttpServer storage([&](SimRequest const&) {
    SimResponse r;
    r.status = status;
    r.body = answer_body;
    return r;
  });
  std::string const bytes("\x00\x01payload\xff", 10);
  ASSERT_TRUE(put_presigned_upload(storage.base_url() + "/obj?sig=1", {{"Content-Type", "image/png"}}, bytes));
  auto const got = storage.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].target, "/obj?sig=1");
  EXPECT_EQ(got[0].body, bytes);
  EXPECT_EQ(got[0].header("Content-Type"), "image/png");
  EXPECT_EQ(got[0].header("Content-Length"), "10");
  for (char const* absent : {"Authorization", "Expect", "User-Agent", "Transfer-Encoding"})
    EXPECT_FALSE(got[0].header(absent)) << absent;

  // Without a required Content-Type none is sent at all.
  ASSERT_TRUE(put_presigned_upload(storage.base_url() + "/obj", {}, "x"));
  EXPECT_FALSE(storage.requests().back().header("Content-Type"));

  status = 204;
  EXPECT_TRUE(put_presigned_upload(storage.base_url() + "/obj", {}, "x"));

  status = 403;
  EXPECT_EQ(put_presigned_upload(storage.base_url() + "/obj", {}, "x").error().message,
            "PUT 上传失败 status=403 Forbidden: ");

  std::string long_body;
  for (int i = 0; i < 150; ++i) long_body += "错";
  status = 500;
  answer_body = long_body;
  EXPECT_EQ(put_presigned_upload(storage.base_url() + "/obj", {}, "x").error().message,
            "PUT 上传失败 status=500 Internal Server Error: " + long_body.substr(0, 300));

  auto const before = storage.requests().size();
  EXPECT_EQ(put_presigned_upload(storage.base_url() + "/obj", {{"Bad Name", "v"}}, "x").error().message,
            "PUT presigned URL 失败: invalid HTTP header name");
  EXPECT_EQ(storage.requests().size(), before);
  EXPECT_EQ(put_presigned_upload("http://127.0.0.1:1/obj", {}, "x").error().message.rfind("PUT presigned URL 失败: ", 0),
            0u);
}

TEST_F(UploadClientTest, UploadViaTokenPutsToThePresignedAddressOnlyAfterAToken) {
  FakePlatform platform;
  use_platform(platform);
  auto token = upload_via_token({"tok", "flow", "a.jpg", "image/jpeg", "JPEGDATA", 8});
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->public_url, "http://files.example.test/1");
  auto const puts = platform.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/put/1");
  EXPECT_EQ(puts[0].body, "JPEGDATA");
  EXPECT_EQ(puts[0].header("Content-Type"), "image/jpeg");
  EXPECT_FALSE(puts[0].header("Authorization"));  // the bearer token stays with the main API

  FakePlatform refusing([](SimRequest const& r) -> std::optional<SimResponse> {
    if (r.method == "POST") return SimResponse::json(403, R"({"message":"no quota"})");
    return std::nullopt;
  });
  use_platform(refusing);
  auto refused = upload_via_token({"tok", "flow", "a.jpg", "image/jpeg", "JPEGDATA", 8});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "upload-token 接口返回 403 Forbidden: no quota");
  EXPECT_TRUE(refusing.puts().empty());
}

TEST(ExpiresAt, AddsDaysToTheCurrentSecond) {
  using namespace std::chrono;
  auto const at = [](std::int64_t secs) { return system_clock::time_point(seconds(secs)) + milliseconds(999); };
  EXPECT_EQ(expires_at_from_ttl(0, at(1768205109)), "2026-01-12T08:05:09Z");
  EXPECT_EQ(expires_at_from_ttl(30, at(1768205109)), "2026-02-11T08:05:09Z");
  EXPECT_EQ(expires_at_from_ttl(1, at(951782400)), "2000-03-01T00:00:00Z");  // 2000-02-29 + 1 day
  EXPECT_EQ(expires_at_from_ttl(0, at(-5000)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(expires_at_from_ttl(std::uint64_t{1} << 62, at(0)), "");
  EXPECT_EQ(expires_at_from_ttl(2932896, at(0)), "9999-12-31T00:00:00Z");
  EXPECT_EQ(expires_at_from_ttl(2932897, at(0)), "");
  EXPECT_EQ(expires_at_from_ttl(0).size(), 20u);
}

}  // namespace
}  // namespace norvel::tools
