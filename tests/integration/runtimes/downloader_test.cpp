// The shared downloader against a loopback server: bodies, progress, redirects, failures, the
// time limit and the bearer credential.
#include "downloader/downloader.hpp"

#include "common/user_manager.hpp"
#include "runtime/block_on.hpp"
#include "sim/downloads/download_server.hpp"
#include "sim/downloads/https_peer.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/fake_clock.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <fstream>

namespace norvel::downloader {
namespace {

using norvel::test::CannedResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One progress report: the bytes received so far and the announced length, which is empty when the
// server gave none.
struct Call {
  uint64_t received;
  std::optional<uint64_t> length;
};

// Gives each test a loopback server, a runtime and a private configuration folder whose platform
// address points at that server. get() downloads into memory and records the progress reports in
// calls.
class Downloader : public ::testing::Test {
 protected:
  Downloader() {
    // The platform's address decides who may receive the user's token.
    env.set("XDG_CONFIG_HOME", config.path().string());
    set_api_base(server.base_url());
  }
  // The user record is set through a free function and could outlast the fixture, so it is cleared
  // for the next test. Clearing runs on rt and so has to come before the shutdown.
  ~Downloader() override {
    runtime::block_on(rt, common::clear_user_record());
    rt.shutdown();
  }

  // The temporary stream closes at the end of the statement, so the file is complete on return. An
  // earlier address is overwritten. The text goes into the JSON unescaped and must not contain
  // quotes or backslashes.
  void set_api_base(std::string const& base) {
    std::filesystem::create_directories(config.path() / "norvel_desktop_cn");
    std::ofstream(config.path() / "norvel_desktop_cn" / "app_config.json") << "{\"api_base_url\":\"" << base << "\"}";
  }

  // The reports of an earlier download are dropped first, so calls describes only the latest one,
  // and is empty if that one reported nothing.
  Result<std::string> get(std::string const& path, bool with_auth = false, DownloadLimits limits = {}) {
    calls.clear();
    ProgressCallback progress = [this](uint64_t received, std::optional<uint64_t> length) {
      calls.push_back({received, length});
    };
    return runtime::block_on(rt, download_bytes(server.base_url() + path, with_auth, progress, limits));
  }

  void sign_in(std::string token) {
    common::UserInfo user;
    user.user_id = "u-1";
    user.token = std::move(token);
    runtime::block_on(rt, common::set_user_record(user));
  }

  // The server must have received at least one request, since back() on an empty list is
  // undefined.
  std::optional<std::string> last_authorization() const { return server.requests().back().authorization; }

  // Members are destroyed in reverse order: the environment is restored before the folder it
  // pointed to is deleted.
  norvel::test::TempFolder config;
  norvel::test::ScopedEnv env;
  norvel::test::DownloadServer server;
  runtime::Runtime rt;
  std::vector<Call> calls;
};

TEST_F(Downloader, WholeBodyWithProgressAfterEveryChunk) {
  std::string body(200'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  server.route("/big", CannedResponse::ok(body));
  norvel::test::LogCapture log;
  auto got = get("/big");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, body);
  ASSERT_GE(calls.size(), 2u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The announced length comes with each report, and the count grows strictly, so no report
    // stands for an empty chunk.
    EXPECT_EQ(calls[i].length, body.size());
    if (i > 0) {
      EXPECT_GT(calls[i].received, calls[i - 1].received);
    }
  }
  EXPECT_EQ(calls.back().received, body.size());
  EXPECT_TRUE(log.contains("[Downloader] 下载完成: 200000 bytes from " + server.base_url() + "/big"));
}

TEST_F(Downloader, ChunkedBodiesAnnounceNoLengthAndEmptyBodiesCallNothing) {
  // Long enough to be kept in several pieces, each byte telling its place.
  std::string body(700'000, '\0');
  // i * 31 alone repeats every 256 bytes, and pieces swapped at such a distance would go
  // unnoticed. The added i / 251 breaks the repetition: byte 0 is 0, while byte 256 is 7936 + 1,
  // which is 1 after the cut to eight bits.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + i / 251);
  server.route("/chunked", CannedResponse::chunked_body(body));
  auto chunked = get("/chunked");
  ASSERT_TRUE(chunked) << chunked.error().message;
  // Comparing inside EXPECT_TRUE keeps a failure from printing both bodies of 700,000 bytes.
  EXPECT_TRUE(*chunked == body);
  ASSERT_FALSE(calls.empty());
  for (auto const& c : calls) EXPECT_FALSE(c.length);
  EXPECT_EQ(calls.back().received, body.size());

  server.route("/empty", CannedResponse::ok(""));
  norvel::test::LogCapture log;
  auto empty = get("/empty");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  // get() cleared the reports of the chunked download, so an empty list here means that the empty
  // body caused none.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(log.contains("[Downloader] 下载完成: 0 bytes from "));
}

TEST_F(Downloader, RedirectsAreFollowedToTheFinalBody) {
  server.route("/latest", CannedResponse::redirect(server.base_url() + "/v2"));
  server.route("/v2", CannedResponse::ok("final"));
  EXPECT_EQ(get("/latest").value(), "final");
}

// Two https servers and a plain one are linked by redirects, and the same paths are fetched under
// the code limits and, at the end, under the ordinary ones. The rule is applied at each hop, not
// just at the first: /chain passes from one https server to the other and is refused only when the
// next address is plain http.
TEST_F(Downloader, CodeDownloadsRefuseEveryRedirectThatLeavesHttps) {
  norvel::test::TestTls tls;
  auto secure = tls.https_server();
  auto secure_other = tls.https_server();
  secure->route("/pkg", CannedResponse::ok("secure body"));
  secure->route("/to-https", CannedResponse::redirect(secure_other->base_url() + "/pkg"));
  secure_other->route("/pkg", CannedResponse::ok("other secure body"));
  server.route("/pkg", CannedResponse::ok("plain body"));
  secure->route("/to-http", CannedResponse::redirect(server.base_url() + "/pkg"));
  secure->route("/chain", CannedResponse::redirect(secure_other->base_url() + "/then-http"));
  secure_other->route("/then-http", CannedResponse::redirect(server.base_url() + "/pkg"));

  auto fetch = [&](std::string const& path, DownloadLimits limits) {
    return runtime::block_on(rt, download_bytes(secure->base_url() + path, false, {}, limits));
  };
  std::string const refused = "请求失败: a redirect to an address that is not https was refused";
  struct Case {
    std::string path;
    std::string body;  // empty: refused
  } const cases[] = {
      {"/pkg", "secure body"},
      {"/to-https", "other secure body"},  // another host, still https
      {"/to-http", ""},
      {"/chain", ""},  // https, then https, then plain http
  };
  for (auto const& c : cases) {
    auto got = fetch(c.path, code_download_limits());
    if (c.body.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message, refused) << c.path;
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message;
      EXPECT_EQ(*got, c.body);
    }
  }
  // The refusal comes before the plain server is asked for anything. This has to be checked ahead
  // of the ordinary download at the end, which does reach that server.
  EXPECT_TRUE(server.requests().empty()) << "the plain address was contacted";

  norvel::test::TempFolder dir;
  auto to_file = runtime::block_on(
      rt, download_to_file(secure->base_url() + "/to-http", false, {}, dir.path() / "pkg", code_download_limits()));
  ASSERT_FALSE(to_file);
  EXPECT_EQ(to_file.error().message, refused);
  // A refused redirect must not leave even an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pkg"));

  // Only the policy refuses: an ordinary download follows the same redirect.
  EXPECT_EQ(fetch("/to-http", {}).value(), "plain body");
}

TEST_F(Downloader, FailuresComeBackAsTexts) {
  server.route("/gone", CannedResponse::with(404, "missing"));
  // 599 has no registered reason phrase, so the text falls back to the placeholder.
  server.route("/odd", CannedResponse::with(599, "?"));
  server.route("/broken", CannedResponse::with(500, "oops"));
  server.route("/loop", CannedResponse::redirect("/loop"));
  struct Case {
    std::string path;
    std::string error;
  } const cases[] = {
      {"/gone", "下载失败: HTTP 404 Not Found"},
      {"/odd", "下载失败: HTTP 599 <unknown status code>"},
      {"/broken", "下载失败: HTTP 500 Internal Server Error"},
  };
  for (auto const& c : cases) {
    auto got = get(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.error);
    // The body of an error answer is not reported as progress.
    EXPECT_TRUE(calls.empty()) << c.path;
  }
  // A path that redirects to itself never yields a body; the download has to give up with a
  // request error instead of going round for good.
  EXPECT_THAT(get("/loop").error().message, StartsWith("请求失败: "));
  // Nothing is expected to listen on port 1, so the connection itself fails. The file address
  // after it shows that a scheme other than http or https is turned down with the same prefix.
  auto refused = runtime::block_on(rt, download_bytes("http://127.0.0.1:1/x", false, {}));
  EXPECT_THAT(refused.error().message, StartsWith("请求失败: "));
  auto not_http = runtime::block_on(rt, download_bytes("file:///etc/hostname", false, {}));
  EXPECT_THAT(not_http.error().message, StartsWith("请求失败: "));
}

TEST_F(Downloader, ABodyStillArrivingAtTheLimitFails) {
  server.route("/stall", CannedResponse::stalled(std::string(4096, 's')));
  // Long enough for the headers and the first bytes to arrive on a crowded machine: the limit
  // must run out while the body is arriving, not before the answer began.
  auto got = get("/stall", false, DownloadLimits{std::chrono::seconds(3)});
  ASSERT_FALSE(got);
  // The prefix tells the phases apart: this one belongs to a body that was under way, while a
  // failure before the answer begins has the prefix of a request error.
  EXPECT_EQ(got.error().message, "下载流错误: 3 秒内未完成");
}

// Each case runs the download on a second thread under a fake clock, waits until it is stuck, and
// moves the clock to one second short of the idle limit and then onto it. The last case would end
// after 30 s if the rate rule counted the wait for an answer; it has to last the full 60 s. A
// final download repeats the stall on the real clock.
TEST_F(Downloader, ATransferThatReceivesNothingEndsAtTheIdleLimit) {
  server.route("/stall", CannedResponse::stalled(std::string(8192, 's')));  // half of it, then nothing
  server.route("/silent", CannedResponse::never_answering());
  struct Case {
    std::string path;
    uint64_t before_idle;  // bytes that arrive first
    std::string error;
    std::chrono::seconds idle = std::chrono::seconds(30);
    bool rate_rule = false;  // 64 KiB in each 30 s window
  } const cases[] = {
      {"/stall", 4096, "下载流错误: 30 秒内未收到任何数据"},
      {"/silent", 0, "请求失败: 30 秒内未收到任何数据"},
      // The rate is the body's: a server slow to answer at all is the idle limit's alone.
      {"/silent", 0, "请求失败: 60 秒内未收到任何数据", std::chrono::seconds(60), true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.path + (c.rate_rule ? ", rate rule" : ""));
    runtime::FakeClock clock;
    DownloadLimits limits;
    limits.clock = &clock;
    limits.idle_limit = c.idle;
    if (c.rate_rule) {
      limits.min_bytes_per_window = 65536;
      limits.rate_window = std::chrono::seconds(30);
    }
    // Written by the download while this thread polls it, hence atomic.
    std::atomic<uint64_t> received{0};
    ProgressCallback progress = [&](uint64_t r, std::optional<uint64_t>) { received = r; };
    // The task uses the clock, the limits and the counter by reference. The future is declared
    // after them, so it is destroyed first, and its destructor waits for the task to finish.
    auto pending = std::async(std::launch::async, [&] {
      return runtime::block_on(rt, download_bytes(server.base_url() + c.path, false, progress, limits));
    });
    // Everything the server sends has arrived and the download waits for more.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((received < c.before_idle || server.requests().empty()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(received, c.before_idle);
    // The idle timer must be waiting on the fake clock before the clock moves, or the advance
    // would not count towards it.
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(30)));
    clock.advance(c.idle - std::chrono::seconds(1));
    // With a limit of 30 s the clock now stands at 29 s. The 200 ms are real time, given to a
    // download that ends too early so that it shows.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    clock.advance(std::chrono::seconds(1));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto got = pending.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }

  // On the real clock the stalled body ends within the limit plus a little.
  DownloadLimits limits;
  // A limit that is not a whole number of seconds also shows how it is written in the error: 1.5.
  limits.idle_limit = std::chrono::milliseconds(1500);
  auto const start = std::chrono::steady_clock::now();
  auto got = runtime::block_on(rt, download_bytes(server.base_url() + "/stall", false, {}, limits));
  auto const took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "下载流错误: 1.5 秒内未收到任何数据");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  // The upper bound leaves 5 s for a busy machine, so it catches a download that hangs, not one
  // that is a little late.
  EXPECT_LT(took, std::chrono::milliseconds(1500) + std::chrono::seconds(5));
}

// Windows of the rate rule that end while the body's bytes arrive one by one: each ending wakes the
// download as a byte may be coming, and no byte may be lost for it.
TEST_F(Downloader, RateWindowsEndingAsBytesArriveLoseNoneOfThem) {
  // The letters run through the alphabet in order, so a lost byte shifts what follows and the
  // comparison fails.
  std::string body;
  for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
  server.route("/drip", CannedResponse::dripping(body, std::chrono::milliseconds(1)));
  runtime::FakeClock clock;
  DownloadLimits limits;
  limits.clock = &clock;
  // Both limits lie out of reach: the clock moves 250 ms at most once for each of the 3000 bytes,
  // 750 s in all. Only the rate rule can end the transfer.
  limits.idle_limit = std::chrono::hours(1);
  limits.total_limit = std::chrono::hours(2);
  limits.min_bytes_per_window = 1;
  limits.rate_window = std::chrono::seconds(1);
  std::atomic<uint64_t> received{0};
  ProgressCallback progress = [&](uint64_t r, std::optional<uint64_t>) { received = r; };
  auto pending = std::async(std::launch::async, [&] {
    return runtime::block_on(rt, download_bytes(server.base_url() + "/drip", false, progress, limits));
  });
  // The clock goes on a quarter of a window once a byte has come: a window is judged only after
  // its start, and the byte that moved the clock may have been counted in the one before, so each
  // window holds a few bytes by the time it ends.
  uint64_t seen = 0;
  int quarters = 0;
  while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Without a new byte the clock stands still, so a slow machine cannot let a window run out
    // empty and fail the download for the wrong reason.
    if (received == seen) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    seen = received;
    clock.advance(limits.rate_window / 4);
    ++quarters;
  }
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), body.size());
  EXPECT_EQ(*got, body);
  // At least 404 steps are needed, as 404 / 4 is 101. Several bytes may arrive between two looks
  // and count as one step, so the number is well below the 3000 bytes sent.
  EXPECT_GT(quarters / 4, 100) << "windows that ended during the transfer";
}

TEST_F(Downloader, BodiesPastTheCapFailBeforeTheyAreKept) {
  // A lying length would otherwise be reserved whole before a single byte arrives.
  server.route("/huge", CannedResponse::declaring(1'000'000'000'000'000, "tiny"));
  auto huge = get("/huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "下载失败: 内容长度 1000000000000000 字节超出上限 1073741824 字节");
  // The length alone decides, before the body is read, so there is no progress either.
  EXPECT_TRUE(calls.empty());

  server.route("/exact", CannedResponse::ok(std::string(4096, 'e')));
  server.route("/over", CannedResponse::ok(std::string(4097, 'o')));
  server.route("/endless", CannedResponse::chunked_body(std::string(20'000, 'c')));
  // The first value is the limit on the whole transfer's time, the second the cap on the body in
  // bytes.
  DownloadLimits const small{std::chrono::seconds(60), 4096};
  struct Case {
    std::string path;
    std::string error;  // empty: the whole body comes back
  } const cases[] = {
      {"/exact", ""},
      {"/over", "下载失败: 内容长度 4097 字节超出上限 4096 字节"},
      // Without a length the running count stops it.
      {"/endless", "下载流错误: 响应体超出上限 4096 字节"},
  };
  for (auto const& c : cases) {
    auto got = get(c.path, false, small);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message;
      // The cap is inclusive: 4096 bytes pass, 4097 do not.
      EXPECT_EQ(got->size(), 4096u);
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.error);
    // The chunk that would cross the cap is turned down before it is counted, so no report goes
    // beyond 4096.
    for (auto const& call : calls) EXPECT_LE(call.received, 4096u) << c.path;
  }
}

// The address-space size of this process (VmSize), in bytes.
std::uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line gives the size in kB after the label. Seven characters are skipped, stoull passes
    // over the blanks and stops at the unit; 2048 kB gives 2097152 bytes.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  // Reached when the file cannot be read or has no such line. The caller checks for a size above
  // zero, so this does not pass as a good result.
  return 0;
}

TEST_F(Downloader, AnAnnouncedLengthUnderTheCapSetsAsideNoMoreThanTheBound) {
  // 900 MiB announced, four bytes sent, then the connection closes.
  server.route("/liar", CannedResponse::declaring(900ull << 20, "tiny"));
  // Address space is measured, not resident memory, because memory that is reserved but never
  // touched would not show up as resident.
  std::uint64_t const before = mapped_bytes();
  std::uint64_t during = 0;
  // Measured inside the progress call, while the buffer for the body exists; after the download it
  // may be gone. The four bytes sent cause the call.
  ProgressCallback progress = [&](uint64_t, std::optional<uint64_t>) { during = std::max(during, mapped_bytes()); };
  auto got = runtime::block_on(rt, download_bytes(server.base_url() + "/liar", false, progress));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, StartsWith("下载流错误: "));
  ASSERT_GT(during, 0u);
  // Taking the smaller value keeps the unsigned difference at zero if the process shrank in the
  // meantime. The 128 MiB allow for whatever else gets mapped during the download.
  EXPECT_LT(during - std::min(during, before), kMaxReservedBytes + (128ull << 20))
      << "address space grew by " << (during - before) / (1 << 20) << " MiB";
}

// Adds downloads into a file to the fixture. save() notes the file's size at each progress report,
// so in_file and calls have the same length and belong together index by index.
class DownloadToFile : public Downloader {
 protected:
  Result<uint64_t> save(std::string const& path, std::filesystem::path const& file, DownloadLimits limits = {}) {
    calls.clear();
    in_file.clear();
    ProgressCallback progress = [&](uint64_t received, std::optional<uint64_t> length) {
      calls.push_back({received, length});
      // With an error code file_size does not throw; it returns the largest value, which matches
      // no received count and so fails the comparison.
      std::error_code ec;
      in_file.push_back(std::filesystem::file_size(file, ec));
    };
    return runtime::block_on(rt, download_to_file(server.base_url() + path, false, progress, file, limits));
  }

  norvel::test::TempFolder folder;
  std::vector<uint64_t> in_file;  // the file's size at each progress call
};

TEST_F(DownloadToFile, TheBodyGoesToTheFileChunkByChunk) {
  std::string body(300'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
  server.route("/pkg", CannedResponse::ok(body));
  auto const file = folder.path() / "pkg.zip";
  auto got = save("/pkg", file);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, body.size());
  // Opened anew in binary mode, so what is compared is what reached the file, byte for byte.
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  ASSERT_GE(calls.size(), 2u);
  // Each chunk is in the file by the time its progress is reported.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(in_file[i], calls[i].received) << i;
}

TEST_F(DownloadToFile, AFailedDownloadLeavesNoFileAndAnExistingFileIsNeverWrittenTo) {
  server.route("/gone", CannedResponse::with(404, "missing"));
  server.route("/endless", CannedResponse::chunked_body(std::string(20'000, 'c')));
  server.route("/liar", CannedResponse::declaring(10'000, "short"));
  // Under this cap /liar is refused for its length of 10000. Further down the default limits let
  // the same answer through, and it then fails because the body ends early.
  DownloadLimits const small{std::chrono::seconds(60), 4096};
  struct Case {
    std::string path;
    std::string error_start;
  } const cases[] = {
      {"/gone", "下载失败: HTTP 404 Not Found"},
      {"/endless", "下载流错误: 响应体超出上限 4096 字节"},
      {"/liar", "下载失败: 内容长度 10000 字节超出上限 4096 字节"},
  };
  for (auto const& c : cases) {
    auto const file = folder.path() / "pkg.zip";
    auto got = save(c.path, file, small);
    ASSERT_FALSE(got) << c.path;
    EXPECT_THAT(got.error().message, StartsWith(c.error_start));
    // The next case uses the same name, and a file left behind would make it fail for another
    // reason.
    EXPECT_FALSE(std::filesystem::exists(file)) << c.path;
    for (auto const& call : calls) EXPECT_LE(call.received, 4096u) << c.path;
  }
  // A body cut short after its head (the length is within the limit) is a stream error.
  auto cut = save("/liar", folder.path() / "cut.zip");
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message, StartsWith("下载流错误: "));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "cut.zip"));

  server.route("/pkg", CannedResponse::ok("new"));
  auto const existing = folder.path() / "existing.zip";
  std::ofstream(existing) << "old";
  auto refused = save("/pkg", existing);
  ASSERT_FALSE(refused);
  // The target must not exist yet. The message names it and ends with the system's reason, which
  // is left open here.
  EXPECT_THAT(refused.error().message, StartsWith("下载失败: 无法创建文件 " + existing.string() + ": "));
  std::ifstream in(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  EXPECT_EQ(server.requests().back().target, "/liar");  // nothing was requested
}

// The token goes out only when three things hold: the caller asks for it, a user is signed in, and
// the address has the platform's origin. The downloads below take away one of these at a time, and
// one has all three.
TEST_F(Downloader, BearerCredentialOnlyWhenAskedSignedInAndForThePlatform) {
  server.route("/pkg", CannedResponse::ok("zip"));
  {
    norvel::test::LogCapture log;
    ASSERT_TRUE(get("/pkg", true));
    EXPECT_FALSE(last_authorization());
    EXPECT_FALSE(log.contains("Authorization")) << log.joined();
  }
  sign_in("tok-secret-1");
  {
    norvel::test::LogCapture log;
    ASSERT_TRUE(get("/pkg", true));
    EXPECT_EQ(last_authorization(), "Bearer tok-secret-1");
    EXPECT_TRUE(log.contains("[Downloader] 附加 Authorization header"));
    // The log says that a credential was attached but must not show its value.
    EXPECT_FALSE(log.contains("tok-secret-1")) << log.joined();
  }
  ASSERT_TRUE(get("/pkg", false));
  EXPECT_FALSE(last_authorization());

  // Another origin (the same server under another name) never sees the token.
  set_api_base("http://localhost:1");
  // The download still goes to the loopback server; only the configured platform address has
  // changed, so the origins no longer match.
  ASSERT_TRUE(get("/pkg", true));
  EXPECT_FALSE(last_authorization());
}

TEST(DownloaderText, StatusAndLoggedAddress) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(1000), "1000 <unknown status code>");
  // User name, password, query and fragment are cut off, as any of them may carry a secret; the
  // port stays.
  EXPECT_EQ(loggable_url("https://user:pw@host:8443/a/b.zip?token=x#f"), "https://host:8443/a/b.zip");
  // Host names compare without regard to case, and 443 is the port https implies, so both
  // addresses have one origin.
  EXPECT_TRUE(same_origin("https://Host/a", "https://host:443/b"));
  EXPECT_FALSE(same_origin("https://host/a", "http://host/a"));
  // An address that cannot be parsed matches no origin.
  EXPECT_FALSE(same_origin("https://host/a", "not a url"));
}

}  // namespace
}  // namespace norvel::downloader
