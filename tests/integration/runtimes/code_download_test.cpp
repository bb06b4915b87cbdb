// Every download that fetches code or a package, as its owner wires it by default, refuses a
// redirect that leaves https.
#include "mcp/services.hpp"
#include "skills/services.hpp"

#include "runtime/block_on.hpp"
#include "sim/downloads/download_server.hpp"
#include "sim/downloads/https_peer.hpp"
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
         return skills::skills_services().download_with_progress(std::move(url), true, {}, std::move(file));
       }},
      {"MCP packages (also those a link names)",
       [](std::string url, std::filesystem::path file) {
         return mcp::mcp_services().download(std::move(url), {}, std::move(file));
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

}  // namespace
}  // namespace norvel
