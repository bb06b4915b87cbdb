/*
 * Exercises the path from an image reference, a local file or an http address, to an uploaded JPEG
 * and the JSON record describing it. Most tests go through one fixture: load() drives
 * load_image_source to its end with a fixed token and flow id, while a single fake server issues
 * the upload token, takes the PUT and, as http proxy, plays the web hosts that route() registers.
 * Assertions then look at the record or the error text, and at the server's request log for what
 * was or was not sent. Routes, timings and environment must be set before load() is called.
 */
#include "builtin_tools/image_tools/image_source.hpp"
#include "builtin_tools/image_tools/timings.hpp"

#include "image_test_support.hpp"
#include "runtime/block_on.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace norvel::tools {
namespace {

using test::FakePlatform;
using test::Picture;
using test::SimRequest;
using test::SimResponse;
namespace fs = std::filesystem;

constexpr std::size_t kDownloadLimit = 20971520;

void write_file(fs::path const& path, std::string const& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

SimResponse bytes_response(std::string body) {
  SimResponse r;
  r.headers = {{"Content-Type", "image/png"}};
  r.body = std::move(body);
  return r;
}

SimResponse redirect(std::string location) {
  SimResponse r;
  r.status = 302;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// One server plays the platform (token endpoint and storage, reached directly on loopback) and,
// as the environment's http proxy, every image web host the tests name.
class ImageSourceTest : public ::testing::Test {
 protected:
  ImageSourceTest()
      : platform_([this](SimRequest const& r) -> std::optional<SimResponse> {
          if (r.target.rfind("http://", 0) != 0) return std::nullopt;
          std::lock_guard lock(routes_mutex_);
          auto it = routes_.find(r.target);
          if (it == routes_.end()) return SimResponse{404, {}, "", false, {}, {}};
          return it->second;
        }) {
    // Proxy settings inherited from the machine could send test hosts elsewhere or past the fake
    // server.
    for (char const* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.clear(name);
    env_.set("http_proxy", platform_.server.base_url());
    env_.set("NORVEL_MAIN_API_BASE", platform_.main_api_base());
  }
  // Timings are shared by the whole process. Resetting them here, even after a failed assertion,
  // keeps the 300 ms download limit of one test out of the next.
  ~ImageSourceTest() override { set_image_tool_timings({}); }

  // The key is the address as it reaches the proxy: host in lower case and no fragment. A second
  // call for the same address replaces the first answer.
  void route(std::string const& url, SimResponse response) {
    std::lock_guard lock(routes_mutex_);
    routes_[url] = std::move(response);
  }

  Result<nlohmann::json> load(std::string const& ref) {
    return runtime::block_on(rt_, load_image_source(ref, "user-token", "flow-7"));
  }

  // An unexpected success comes back as text with the record in it, so the comparison fails with a
  // readable message instead of asking a successful result for its error.
  std::string error_of(std::string const& ref) {
    auto r = load(ref);
    if (r) return "unexpected success: " + r->dump();
    return r.error().message;
  }

  // The order of the members matters, as they are destroyed from the bottom up: the runtime goes
  // before the server, and the server before the routes and mutex its handler uses.
  test::ScopedEnv env_;
  std::mutex routes_mutex_;
  std::map<std::string, SimResponse> routes_;
  FakePlatform platform_;
  runtime::Runtime rt_;
  test::TempFolder dir_;
};

TEST_F(ImageSourceTest, LocalPictureIsNormalisedUploadedAndDescribed) {
  fs::path const file = dir_.path() / "photo.png";
  write_file(file, test::make_png(Picture::unique(40, 30)));
  auto record = load(file.string());
  ASSERT_TRUE(record) << record.error().message;

  auto const puts = platform_.puts();
  ASSERT_EQ(puts.size(), 1u);
  std::string const& jpeg = puts[0].body;
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(puts[0].header("Content-Type"), "image/jpeg");

  auto const tokens = platform_.token_requests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].header("Authorization"), "Bearer user-token");
  // The body is compared as text, which works because nlohmann::json sorts object keys. file_size
  // is that of the JPEG, not of the PNG on disk.
  EXPECT_EQ(tokens[0].body, nlohmann::json({{"content_type", "image/jpeg"},
                                             {"file_size", jpeg.size()},
                                             {"filename", "photo_resized.jpg"},
                                             {"flow_id", "flow-7"}})
                                .dump());

  // The expiry depends on the clock, so only its form is checked, and the value is then copied
  // into the expected record.
  std::string const expires = (*record)["expires_at"].get<std::string>();
  EXPECT_TRUE(std::regex_match(expires, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << expires;
  nlohmann::json const expected = {{"url", "http://files.example.test/1"}, {"filename", "photo_resized.jpg"},
                                   {"mime_type", "image/jpeg"},           {"size", jpeg.size()},
                                   {"width", 40},                          {"height", 30},
                                   {"expires_at", expires},                {"source", "path:" + file.string()},
                                   {"backend", "sim"},                     {"content_sha256", sha256_hex(jpeg)}};
  EXPECT_EQ(*record, expected);
}

// The second load of the same picture, under another name and through a link, is served from the
// cache with its own source and no second upload.
TEST_F(ImageSourceTest, SamePictureIsUploadedOnce) {
  std::string const png = test::make_png(Picture::unique(12, 12));
  write_file(dir_.path() / "first.png", png);
  write_file(dir_.path() / "second.bin", png);
  fs::create_symlink(dir_.path() / "second.bin", dir_.path() / "link.png");

  auto first = load((dir_.path() / "first.png").string());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->contains("cache_hit"));
  auto second = load((dir_.path() / "link.png").string());
  ASSERT_TRUE(second) << second.error().message;

  // The cached record keeps the first load's filename, first_resized.jpg, although the reference
  // is link.png; only source and cache_hit differ.
  nlohmann::json expected = *first;
  expected["source"] = "path:" + (dir_.path() / "link.png").string();
  expected["cache_hit"] = true;
  EXPECT_EQ(*second, expected);
  EXPECT_EQ(platform_.puts().size(), 1u);
}

TEST_F(ImageSourceTest, TheCacheServesAnAddressOnlyWhileItLastsAndOnlyToItsSignIn) {
  struct Case {
    std::string label;
    std::uint64_t ttl_days;
    bool second_is_a_hit;
  };
  // Zero days make the record expire at once. 2932897 days are about 8030 years, so counted from
  // today they end past the year 9999, the last that expires_at can write in four digits. Such a
  // load still succeeds, but its record is not reused.
  std::vector<Case> const cases = {
      {"a week", 7, true},
      {"expires the second it is stated", 0, false},
      {"no expiry that can be written", 2932897, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    platform_.ttl_days = c.ttl_days;
    fs::path const file = dir_.path() / (c.label + ".png");
    write_file(file, test::make_png(Picture::unique(9, 9)));
    // All cases share one platform, so uploads are counted as a difference: one for a miss
    // followed by a hit, two for two misses.
    std::size_t const puts_before = platform_.puts().size();
    auto first = load(file.string());
    auto second = load(file.string());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->contains("cache_hit"), c.second_is_a_hit) << second->dump();
    EXPECT_EQ(platform_.puts().size() - puts_before, c.second_is_a_hit ? 1u : 2u);
    if (!c.second_is_a_hit) {
      EXPECT_NE((*second)["url"], (*first)["url"]);
    }
  }

  // Back to seven days, so that a miss from here on can only come from the change of token.
  platform_.ttl_days = 7;
  fs::path const file = dir_.path() / "shared.png";
  write_file(file, test::make_png(Picture::unique(9, 9)));
  ASSERT_TRUE(load(file.string()));
  auto other_user = runtime::block_on(rt_, load_image_source(file.string(), "another-token", "flow-7"));
  ASSERT_TRUE(other_user);
  EXPECT_FALSE(other_user->contains("cache_hit"));
  // The other sign-in emptied the cache: the first one uploads again too.
  auto back = load(file.string());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->contains("cache_hit"));
  EXPECT_EQ(platform_.token_requests().back().header("Authorization"), "Bearer user-token");
}

TEST(ImageUploadCacheTest, ARecordIsServedUntilItsExpirySecond) {
  using namespace std::chrono;
  ImageUploadCache cache;
  sys_seconds const expires = sys_days{2026y / 12 / 15} + hours(12);
  cache.insert("a", "sha", {{"url", "u"}}, expires);
  EXPECT_EQ(cache.lookup("a", "sha", expires - milliseconds(1)), nlohmann::json({{"url", "u"}}));
  // The expiry instant is already too late. This lookup also drops the record, which the next one
  // relies on: five seconds earlier it would still have been valid.
  EXPECT_EQ(cache.lookup("a", "sha", expires), std::nullopt);
  EXPECT_EQ(cache.lookup("a", "sha", expires - seconds(5)), std::nullopt);  // an expired record is gone
}

TEST_F(ImageSourceTest, LocalPathFailures) {
  fs::create_directory(dir_.path() / "folder");
  write_file(dir_.path() / "empty.png", "");
  write_file(dir_.path() / "notes.png", "just text, named like a picture");
  fs::create_symlink(dir_.path() / "gone.png", dir_.path() / "dangling.png");
  // Two links that point at each other never resolve, so asking for the file's status fails
  // instead of reporting it missing.
  fs::create_symlink(dir_.path() / "loop-b.png", dir_.path() / "loop-a.png");
  fs::create_symlink(dir_.path() / "loop-a.png", dir_.path() / "loop-b.png");
  // Sparse files: the size checks come before any read.
  for (auto const& [name, size] : {std::pair{"at_limit.png", 52428800}, std::pair{"over_limit.png", 52428801}}) {
    write_file(dir_.path() / name, "");
    // 52428800 is 50 * 1024 * 1024. That file passes the size check and fails only in the decoder;
    // one byte more is refused, yet still prints as 50.0MB after rounding.
    fs::resize_file(dir_.path() / name, static_cast<std::uintmax_t>(size));
  }
  auto p = [this](char const* name) { return (dir_.path() / name).string(); };
  std::string const long_name = (dir_.path() / (std::string(300, 'n') + ".png")).string();
  std::string const decode = "图片解码失败（不支持的格式或文件损坏）: ";
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"ftp://example.test/a.png", "不是合法的 http(s) URL，也不是存在的本地路径: ftp://example.test/a.png"},
      {p("missing.png"), "不是合法的 http(s) URL，也不是存在的本地路径: " + p("missing.png")},
      {p("dangling.png"), "不是合法的 http(s) URL，也不是存在的本地路径: " + p("dangling.png")},
      // Paths whose metadata cannot be read at all are no existing path either.
      {p("loop-a.png"), "不是合法的 http(s) URL，也不是存在的本地路径: " + p("loop-a.png")},
      {long_name, "不是合法的 http(s) URL，也不是存在的本地路径: " + long_name},
      {p("folder"), "不是常规文件（可能是目录或符号链接）: " + p("folder")},
      {p("empty.png"), "文件为空 (0 字节)"},
      {p("over_limit.png"), "图片源文件 50.0MB 超出 50MB 上限"},
      {p("at_limit.png"), decode + "The image format could not be determined"},
      {p("notes.png"), decode + "The image format could not be determined"},
  };
  for (auto const& [ref, expected] : cases) EXPECT_EQ(error_of(ref), expected) << ref;
  EXPECT_TRUE(platform_.token_requests().empty());
}

TEST_F(ImageSourceTest, WebPictureIsFetchedWithTheImageUserAgentAndNoCredentials) {
  route("http://images.example.test/pics/cat.png?x=1", bytes_response(test::make_png(Picture::unique(8, 6))));
  route("http://images.example.test/dir/", redirect("/pics/dog.gif"));
  route("http://images.example.test/pics/dog.gif", bytes_response(test::make_gif({Picture::unique(5, 5)})));

  // Leading blanks, letter case and fragment are cleaned up for the request, which has to match
  // the registered address, while source keeps the reference as typed.
  auto cat = load("  HTTP://Images.Example.Test/pics/cat.png?x=1#frag");
  ASSERT_TRUE(cat) << cat.error().message;
  EXPECT_EQ((*cat)["source"], "url:  HTTP://Images.Example.Test/pics/cat.png?x=1#frag");
  EXPECT_EQ((*cat)["filename"], "cat_resized.jpg");
  EXPECT_EQ((*cat)["width"], 8);

  // A folder-like path names the upload "image" even when a redirect leads to a named file.
  auto dog = load("http://user:pw@images.example.test/dir/");
  ASSERT_TRUE(dog) << dog.error().message;
  EXPECT_EQ((*dog)["filename"], "image_resized.jpg");

  // Token requests and PUTs share this log and are skipped, since the token request does carry
  // credentials. The user:pw part of the second address must not turn into an Authorization
  // header.
  for (auto const& r : platform_.server.requests()) {
    if (r.target.rfind("http://images.example.test/", 0) != 0) continue;
    EXPECT_EQ(r.header("User-Agent"), "NorvelDesktop/1.0 (+read_image)") << r.target;
    EXPECT_EQ(r.header("Accept"), "*/*") << r.target;
    EXPECT_FALSE(r.header("Authorization")) << r.target;
    EXPECT_FALSE(r.header("Cookie")) << r.target;
  }
}

TEST_F(ImageSourceTest, DownloadLimitsAndFailures) {
  // A PNG padded with trailing bytes to exactly the limit is still within it.
  std::string at_limit = test::make_png(Picture::unique(4, 4));
  at_limit.resize(kDownloadLimit, '\0');
  route("http://img.example.test/at-limit.png", bytes_response(at_limit));
  SimResponse declared;
  // Announces one byte over the limit but sends five, so the refusal has to come from the header
  // alone.
  declared.raw = "HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\n\r\nshort";
  route("http://img.example.test/declared.png", declared);
  // Chunked bodies announce no length, so the bytes have to be counted as they arrive. The body is
  // 21 MiB, yet the message says 20.0MB: reading stops soon after the limit is passed.
  SimResponse endless = bytes_response(std::string(kDownloadLimit + 1024 * 1024, 'x'));
  endless.chunked = true;
  route("http://img.example.test/endless.png", endless);
  SimResponse cut;
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a few bytes";
  route("http://img.example.test/cut.png", cut);
  route("http://img.example.test/empty.png", bytes_response(""));
  route("http://img.example.test/teapot.png", SimResponse{418, {}, "", false, {}, {}});
  route("http://img.example.test/odd.png", SimResponse{599, {}, "", false, {}, {}});
  route("http://img.example.test/loop.png", redirect("http://img.example.test/loop.png"));
  route("http://img.example.test/to-private.png", redirect("http://10.0.0.8/x.png"));
  route("http://img.example.test/to-mapped.png", redirect("//[::ffff:127.0.0.1]:8080/x.png"));

  auto ok = load("http://img.example.test/at-limit.png");
  EXPECT_TRUE(ok) << ok.error().message;

  std::vector<std::pair<std::string, std::string>> const cases = {
      {"http://img.example.test/declared.png", "图片 20.0MB 超出 20MB 上限"},
      {"http://img.example.test/endless.png", "图片实际字节 20.0MB 超出 20MB 上限"},
      {"http://img.example.test/empty.png", "图片解码失败（不支持的格式或文件损坏）: The image format could not be determined"},
      {"http://img.example.test/teapot.png", "下载图片返回 HTTP 418 I'm a teapot"},
      {"http://img.example.test/odd.png", "下载图片返回 HTTP 599 <unknown status code>"},
      {"http://img.example.test/missing.png", "下载图片返回 HTTP 404 Not Found"},
      {"http://img.example.test/loop.png", "下载图片失败: Maximum (10) redirects followed"},
      {"http://img.example.test/to-private.png", "拒绝访问内网/回环地址: 10.0.0.8"},
      {"http://img.example.test/to-mapped.png", "拒绝访问内网/回环地址: [::ffff:7f00:1]"},
      {"http://exa mple.test/a.png", "URL 解析失败: domain-invalid-code-point"},
      {"http://img.example.test:99999/a.png", "URL 解析失败: port-out-of-range"},
  };
  for (auto const& [ref, expected] : cases) EXPECT_EQ(error_of(ref), expected) << ref;
  EXPECT_THAT(error_of("http://img.example.test/cut.png"), ::testing::StartsWith("读取图片字节流失败: "));
}

TEST_F(ImageSourceTest, DownloadTimeLimitCoversTheWholeExchange) {
  SimResponse slow = bytes_response(test::make_png(Picture::unique(4, 4)));
  slow.delay = std::chrono::milliseconds(3000);
  route("http://img.example.test/slow.png", slow);
  // Only the download limit is shortened, to a tenth of the server's delay; the fixture's
  // destructor puts the default back.
  set_image_tool_timings({.image_download = std::chrono::milliseconds(300)});
  EXPECT_THAT(error_of("http://img.example.test/slow.png"),
              ::testing::AllOf(::testing::StartsWith("下载图片失败: "), ::testing::HasSubstr("timed out")));
}

// Loopback and private hosts are refused in every spelling, before any connection.
TEST_F(ImageSourceTest, PrivateHostsAreNeverContacted) {
  // Without the proxy a request would go straight to the fake server's real port, so a loopback
  // address that got past the host check would show up in the request log.
  env_.clear("http_proxy");
  std::string const port = std::to_string(platform_.server.port());
  // Hosts are judged after normalisation, and the message shows that form: 2130706433 is 127 *
  // 2^24 + 1, and 0x7f.1 fills its last number out to three bytes, so both become 127.0.0.1.
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"http://127.0.0.1:" + port + "/a.png", "127.0.0.1"},
      {"http://localhost:" + port + "/a.png", "localhost"},
      {"http://2130706433:" + port + "/a.png", "127.0.0.1"},
      {"http://0x7f.1:" + port + "/a.png", "127.0.0.1"},
      {"http://[::1]:" + port + "/a.png", "[::1]"},
      {"http://[::ffff:127.0.0.1]:" + port + "/a.png", "[::ffff:7f00:1]"},
      {"http://0:" + port + "/a.png", "0.0.0.0"},
      {"https://192.168.0.10/a.png", "192.168.0.10"},
      {"http://img.localhost:" + port + "/a.png", "img.localhost"},
      {"http://localhost.:" + port + "/a.png", "localhost."},
  };
  for (auto const& [ref, host] : cases) EXPECT_EQ(error_of(ref), "拒绝访问内网/回环地址: " + host) << ref;
  EXPECT_TRUE(platform_.server.requests().empty());
}

TEST_F(ImageSourceTest, UploadFailureIsTheReasonAndNothingIsCached) {
  std::string const png = test::make_png(Picture::unique(6, 6));
  write_file(dir_.path() / "p.png", png);
  FakePlatform refusing([](SimRequest const& r) -> std::optional<SimResponse> {
    if (r.method == "POST") return SimResponse::json(401, R"({"detail":"Token expired"})");
    return std::nullopt;
  });
  // Relies on the base address being read anew for each load, so one fixture can switch from a
  // refusing platform to a working one.
  env_.set("NORVEL_MAIN_API_BASE", refusing.main_api_base());
  EXPECT_EQ(error_of((dir_.path() / "p.png").string()), "upload-token 接口返回 401 Unauthorized: Token expired");

  env_.set("NORVEL_MAIN_API_BASE", platform_.main_api_base());
  auto retried = load((dir_.path() / "p.png").string());
  ASSERT_TRUE(retried) << retried.error().message;
  // Same bytes and same token as the failed attempt, so a record remembered from it would show
  // here as a hit.
  EXPECT_FALSE(retried->contains("cache_hit"));
}

// Only the last extension is dropped, a leading dot does not start one, and an empty name falls
// back to image.
TEST(ImageSourceNames, UploadNamesKeepTheStem) {
  for (auto const& [source, upload] : std::vector<std::pair<std::string, std::string>>{
           {"photo.png", "photo_resized.jpg"}, {"archive.tar.gz", "archive.tar_resized.jpg"},
           {".png", ".png_resized.jpg"},       {"image", "image_resized.jpg"},
           {"a.", "a_resized.jpg"},            {"", "image_resized.jpg"}})
    EXPECT_EQ(resized_upload_name(source), upload) << source;
  // Percent escapes stay as written; a path that is empty or ends in a slash has no name and
  // yields image.
  EXPECT_EQ(source_name_of_url_path("/a/b%20c.png"), "b%20c.png");
  EXPECT_EQ(source_name_of_url_path("/a/"), "image");
  EXPECT_EQ(source_name_of_url_path("/"), "image");
  EXPECT_EQ(source_name_of_url_path(""), "image");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace norvel::tools
