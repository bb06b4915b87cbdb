// The downloader's memory against a body that never ends: a slow consumer holds the transfer back
// instead of letting the body pile up, and a body in memory never holds more than its cap. Measures
// this process's peak resident memory, so it runs in a test program of its own.
#include "downloader/downloader.hpp"

#include "runtime/block_on.hpp"
#include "sim/downloads/download_server.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace norvel::downloader {
namespace {

using test::kMiB;
using test::restart_peak;
using test::status_bytes;

class EndlessBody : public ::testing::Test {
 protected:
  EndlessBody() { server.route("/endless", test::CannedResponse::endless_body(std::string(64 << 10, 'e'))); }
  ~EndlessBody() override { rt.shutdown(); }

  test::DownloadServer server;
  runtime::Runtime rt;
};

TEST_F(EndlessBody, ASlowWriterHoldsTheTransferBack) {
  test::TempFolder dir;
  DownloadLimits limits;
  limits.max_body_bytes = 96 * kMiB;
  // About 32 MiB a second: far slower than the loopback server sends.
  std::uint64_t next_pause = 0;
  ProgressCallback slow = [&](std::uint64_t received, std::optional<std::uint64_t>) {
    if (received < next_pause) return;
    next_pause = received + (256 << 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  };
  std::uint64_t const before = restart_peak();
  auto got = runtime::block_on(
      rt, download_to_file(server.base_url() + "/endless", false, slow, dir.path() / "body", limits));
  std::uint64_t const peak = status_bytes("VmHWM");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "下载流错误: 响应体超出上限 100663296 字节");
  EXPECT_LT(peak - before, 64 * kMiB) << "peak grew by " << (peak - before) / kMiB << " MiB";
}

TEST_F(EndlessBody, ABodyInMemoryStaysWithinItsCap) {
  DownloadLimits limits;
  limits.max_body_bytes = 256 * kMiB;
  std::uint64_t const before = restart_peak();
  auto got = runtime::block_on(rt, download_bytes(server.base_url() + "/endless", false, {}, limits));
  std::uint64_t const peak = status_bytes("VmHWM");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "下载流错误: 响应体超出上限 268435456 字节");
  // A second copy of the body would add another 256 MiB; the allowance covers the queued chunks and the
  // sanitizer's allocator, whose freed-memory quarantine stays resident and grows when the machine is busy.
  EXPECT_LT(peak - before, limits.max_body_bytes + 128 * kMiB)
      << "peak grew by " << (peak - before) / kMiB << " MiB";
}

}  // namespace
}  // namespace norvel::downloader
