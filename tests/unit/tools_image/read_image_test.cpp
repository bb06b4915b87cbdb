/*
 * Runs the whole read_image tool, from its JSON arguments to the JSON text it returns. execute()
 * puts the tool body on the runtime's blocking pool and waits for it, while the fixture signs a
 * user in and points uploads and web hosts at one fake server. A call with bad arguments or
 * without a sign-in fails as a whole and sends nothing; after those checks, a reference that
 * cannot be loaded is listed under errors and the call still succeeds. The sign-in is not part of
 * the fixture's own state, so the destructor signs out.
 */
#include "builtin_tools/image_tools/read_image.hpp"

#include "image_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace norvel::tools {
namespace {

using nlohmann::json;
using test::FakePlatform;
using test::Picture;
using test::SimRequest;
using test::SimResponse;
namespace fs = std::filesystem;

class ReadImageTest : public ::testing::Test {
 protected:
  ReadImageTest()
      : platform_([this](SimRequest const& r) -> std::optional<SimResponse> {
          if (r.target.rfind("http://", 0) != 0) return std::nullopt;
          std::lock_guard lock(routes_mutex_);
          auto it = routes_.find(r.target);
          if (it == routes_.end()) return SimResponse{404, {}, "", false, {}, {}};
          return it->second;
        }) {
    for (char const* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.clear(name);
    env_.set("http_proxy", platform_.server.base_url());
    env_.set("NORVEL_MAIN_API_BASE", platform_.main_api_base());
    test::sign_in(rt_, "user-1", "tok-1");
  }
  ~ReadImageTest() override { test::sign_out(rt_); }

  void route(std::string const& url, SimResponse response) {
    std::lock_guard lock(routes_mutex_);
    routes_[url] = std::move(response);
  }
  // Each call makes a new colour, so two files do not share an upload through the cache.
  std::string picture_file(std::string const& name) {
    fs::path const path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << test::make_png(Picture::unique(9, 7));
    return path.string();
  }
  Result<std::string> execute(json args) {
    return test::run_on_blocking_pool(rt_, [args = std::move(args)] { return read_image_execute(args); });
  }

  // Destroyed from the bottom up, so the runtime is gone before the server, and the server before
  // the routes its handler reads.
  test::ScopedEnv env_;
  std::mutex routes_mutex_;
  std::map<std::string, SimResponse> routes_;
  FakePlatform platform_;
  runtime::Runtime rt_;
  test::TempFolder dir_;
};

TEST_F(ReadImageTest, ArgumentsAreCheckedInOrder) {
  std::string const good = picture_file("good.png");
  // One bad entry refuses the whole call: the lists that start with a good file still lead to no
  // request. U+3000, the ideographic space, counts as blank, and the limit of 10 is applied before
  // duplicates merge, since the eleven entries are all the same.
  std::vector<std::pair<json, std::string>> const cases = {
      {json::object(), "缺少必需参数 image_refs"},
      {json::array({"x"}), "缺少必需参数 image_refs"},
      {{{"image_refs", nullptr}}, "image_refs 必须是数组"},
      {{{"image_refs", "a.png"}}, "image_refs 必须是数组"},
      {{{"image_refs", json::object()}}, "image_refs 必须是数组"},
      {{{"image_refs", json::array()}}, "image_refs 数组为空"},
      {{{"image_refs", {good, 5}}}, "image_refs[1] 必须是字符串"},
      {{{"image_refs", {"", good}}}, "image_refs[0] 不能为空字符串"},
      {{{"image_refs", {good, " \u3000\t"}}}, "image_refs[1] 不能为空字符串"},
      {{{"image_refs", std::vector<std::string>(11, good)}}, "image_refs 数量 11 超出单次调用上限 10"},
  };
  for (auto const& [args, expected] : cases) {
    auto result = execute(args);
    ASSERT_FALSE(result) << args.dump();
    EXPECT_EQ(result.error().message, expected) << args.dump();
  }
  EXPECT_TRUE(platform_.server.requests().empty());
}

TEST_F(ReadImageTest, SignedInUserAndTokenAreRequired) {
  std::string const good = picture_file("good.png");
  test::sign_out(rt_);
  EXPECT_EQ(execute({{"image_refs", {good}}}).error().message, "无法获取当前用户 ID（请确认 desktop 已登录）");
  // An explicit _SYS_USER_ID, even an empty one, takes the place of the signed-in id, so the check
  // moves on to the missing token.
  EXPECT_EQ(execute({{"image_refs", {good}}, {"_SYS_USER_ID", ""}}).error().message,
            "无法获取登录 token（请确认 desktop 已登录）");
  test::sign_in(rt_, "user-1", std::nullopt);
  EXPECT_EQ(execute({{"image_refs", {good}}}).error().message, "无法获取登录 token（请确认 desktop 已登录）");
  EXPECT_TRUE(platform_.server.requests().empty());
}

// Duplicates (after trimming) load once; failures go to `errors` in reference order, records to
// `images`; the text is compact with sorted keys.
TEST_F(ReadImageTest, ResultListsImagesAndErrorsInReferenceOrder) {
  std::string const first = picture_file("first.png");
  std::string const third = picture_file("third.png");
  std::string const missing = (dir_.path() / "missing.png").string();
  // Four references, three distinct after trimming: one fails and two load. The empty flow id
  // becomes default in the upload request.
  auto result = execute({{"image_refs", {first, missing, "  " + first + " ", third}}, {"_SYS_FLOW_ID", ""},
                         {"question", "ignored"}});
  ASSERT_TRUE(result) << result.error().message;

  json const parsed = json::parse(*result);
  EXPECT_EQ(*result, parsed.dump());
  // Keys sort by byte value and an underscore comes before the small letters, so the marker key
  // leads. rfind with position 0 tests for a prefix.
  EXPECT_EQ(result->rfind(R"({"__norvel_images__":true,"errors":[{"image_ref":)", 0), 0u) << *result;
  EXPECT_EQ(parsed["errors"], json::array({{{"image_ref", missing},
                                            {"reason", "不是合法的 http(s) URL，也不是存在的本地路径: " + missing}}}));
  ASSERT_EQ(parsed["images"].size(), 2u);
  EXPECT_EQ(parsed["images"][0]["source"], "path:" + first);
  EXPECT_EQ(parsed["images"][1]["source"], "path:" + third);
  EXPECT_EQ(platform_.puts().size(), 2u);
  for (auto const& token_request : platform_.token_requests()) {
    EXPECT_EQ(json::parse(token_request.body)["flow_id"], "default");
    EXPECT_EQ(token_request.header("Authorization"), "Bearer tok-1");
  }
}

TEST_F(ReadImageTest, AllFailingStillSucceedsAndNoneFailingHasNoErrorsKey) {
  auto failed = execute({{"image_refs", {"ftp://nowhere/a.png", "http://127.0.0.1/x.png"}}});
  ASSERT_TRUE(failed) << failed.error().message;
  // Compared as a whole, which shows that images stays as an empty array when all references fail.
  EXPECT_EQ(*failed, json({{"__norvel_images__", true},
                           {"images", json::array()},
                           {"errors",
                            {{{"image_ref", "ftp://nowhere/a.png"},
                              {"reason", "不是合法的 http(s) URL，也不是存在的本地路径: ftp://nowhere/a.png"}},
                             {{"image_ref", "http://127.0.0.1/x.png"}, {"reason", "拒绝访问内网/回环地址: 127.0.0.1"}}}}})
                         .dump());

  auto fine = execute({{"image_refs", {picture_file("a.png")}}, {"_SYS_FLOW_ID", "flow-2"}});
  ASSERT_TRUE(fine) << fine.error().message;
  json const parsed = json::parse(*fine);
  EXPECT_FALSE(parsed.contains("errors"));
  EXPECT_EQ(parsed["images"].size(), 1u);
  EXPECT_EQ(json::parse(platform_.token_requests().back().body)["flow_id"], "flow-2");
}

// A slow picture holds up the answer but not the other pictures: the fast one is uploaded while
// the slow one is still downloading.
TEST_F(ReadImageTest, ReferencesLoadConcurrently) {
  SimResponse slow;
  slow.body = test::make_png(Picture::unique(5, 5));
  // Meant to be long enough for the fast picture to be downloaded, converted and uploaded before
  // this one arrives.
  slow.delay = std::chrono::milliseconds(1500);
  route("http://img.example.test/slow.png", slow);
  SimResponse fast;
  // Another colour than the slow picture, or the cache could save one of the two uploads.
  fast.body = test::make_png(Picture::unique(5, 5));
  route("http://img.example.test/fast.png", fast);

  auto result = execute({{"image_refs", {"http://img.example.test/slow.png", "http://img.example.test/fast.png"}}});
  ASSERT_TRUE(result) << result.error().message;
  json const parsed = json::parse(*result);
  ASSERT_EQ(parsed["images"].size(), 2u);
  // Results keep the order of the references, though the second one is uploaded first.
  EXPECT_EQ(parsed["images"][0]["source"], "url:http://img.example.test/slow.png");
  EXPECT_EQ(parsed["images"][1]["source"], "url:http://img.example.test/fast.png");

  auto const requests = platform_.server.requests();
  std::vector<std::string> order;
  for (auto const& r : requests) order.push_back(r.method + " " + r.target);
  // Positions in the log stand for time here. Both searches must succeed before their results are
  // compared, hence the two ASSERTs below.
  auto const first_put = std::find_if(order.begin(), order.end(), [](auto const& s) { return s.rfind("PUT", 0) == 0; });
  auto const slow_get = std::find(order.begin(), order.end(), "GET http://img.example.test/slow.png");
  ASSERT_NE(first_put, order.end());
  ASSERT_NE(slow_get, order.end());
  // Both downloads were asked for before any upload, and the first upload is the fast picture's.
  EXPECT_LT(slow_get, first_put);
  EXPECT_EQ(std::count_if(order.begin(), first_put, [](auto const& s) { return s.rfind("GET", 0) == 0; }), 2);
  EXPECT_EQ(platform_.puts().front().target, "/put/1");
  // Token 1 went to the fast picture, because the slow one was still downloading when it was
  // issued.
  EXPECT_EQ(parsed["images"][1]["url"], "http://files.example.test/1");
}

}  // namespace
}  // namespace norvel::tools
