// Every download that fetches code or a package, as its owner wires it by default, refuses a
// redirect that leaves https; one the user agreed to by its host (a link's package) refuses a
// redirect to any other origin as well, before asking it for anything.
#include "mcp/services.hpp"
#include "skills/services.hpp"

#include "runtime/block_on.hpp"
#include "sim/downloads/download_server.hpp"
#include "sim/downloads/https_peer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace norvel {
namespace {

using test::CannedResponse;
using Download = std::function<boost::asio::awaitable<Result<std::uint64_t>>(std::string, std::filesystem::path)>;

TEST(CodeDownloads, EverySiteRefusesARedirectToPlainHttp) {
  test::TestTls tls;
  auto secure = tls.https_server();
  test::DownloadServer plain;
  plain.route("/pkg.zip", CannedResponse::ok("package"));
  secure->route("/pkg.zip", CannedResponse::redirect(plain.base_url() + "/pkg.zip"));
  runtime::Runtime rt;
  test::TempFolder dir;

  struct Site {
    std::string name;
    Download download;
  } const sites[] = {
      {"skill packages",
       [](std::string url, std::filesystem::path file) {
         return skills::skills_services().download_with_progress(std::move(url), true, {}, std::move(file), false);
       }},
      {"MCP packages (also those a link names)",
       [](std::string url, std::filesystem::path file) {
         return mcp::mcp_services().download(std::move(url), {}, std::move(file), false);
       }},
  };
  for (auto const& site : sites) {
    SCOPED_TRACE(site.name);
    auto const file = dir.path() / "package";
    auto got = runtime::block_on(rt, site.download(secure->base_url() + "/pkg.zip", file));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "请求失败: a redirect to an address that is not https was refused");
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  EXPECT_TRUE(plain.requests().empty());
  rt.shutdown();
}

TEST(CodeDownloads, ALinksPackageStaysOnTheOriginTheUserWasShown) {
  test::TestTls tls;
  auto shown = tls.https_server();
  auto other = tls.https_server();  // the same host on another port is another origin
  other->route("/pkg.zip", CannedResponse::ok("other package"));
  shown->route("/away.zip", CannedResponse::redirect(other->base_url() + "/pkg.zip"));
  shown->route("/moved.zip?k=secret", CannedResponse::redirect("/pkg.zip"));
  shown->route("/pkg.zip", CannedResponse::ok("package"));
  runtime::Runtime rt;
  test::TempFolder dir;

  using LinkedDownload = std::function<boost::asio::awaitable<Result<std::uint64_t>>(std::string, std::filesystem::path,
                                                                                      bool)>;
  struct Site {
    std::string name;
    LinkedDownload download;
  } const sites[] = {
      {"skill packages",
       [](std::string url, std::filesystem::path file, bool same_origin) {
         return skills::skills_services().download_with_progress(std::move(url), true, {}, std::move(file), same_origin);
       }},
      {"MCP packages",
       [](std::string url, std::filesystem::path file, bool same_origin) {
         return mcp::mcp_services().download(std::move(url), {}, std::move(file), same_origin);
       }},
  };
  int n = 0;
  for (auto const& site : sites) {
    SCOPED_TRACE(site.name);
    auto const refused_file = dir.path() / ("refused" + std::to_string(n));
    auto refused = runtime::block_on(rt, site.download(shown->base_url() + "/away.zip", refused_file, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "请求失败: a redirect to another origin was refused: " + other->base_url());
    EXPECT_FALSE(std::filesystem::exists(refused_file));

    // Within its origin a link's package may move; the log names where it came from.
    test::LogCapture log;
    auto const moved_file = dir.path() / ("moved" + std::to_string(n));
    auto moved = runtime::block_on(rt, site.download(shown->base_url() + "/moved.zip?k=secret", moved_file, true));
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_TRUE(log.contains("[Downloader] 下载完成: 7 bytes from " + shown->base_url() + "/pkg.zip")) << log.joined();
    EXPECT_FALSE(log.contains("secret"));

    // Downloads the user did not agree to by host (the market's) may still be handed elsewhere.
    auto const market_file = dir.path() / ("market" + std::to_string(n++));
    auto market = runtime::block_on(rt, site.download(shown->base_url() + "/away.zip", market_file, false));
    ASSERT_TRUE(market) << market.error().message;
  }
  EXPECT_EQ(other->requests().size(), 2u) << "only the two market downloads reached the other origin";
  rt.shutdown();
}

}  // namespace
}  // namespace norvel
