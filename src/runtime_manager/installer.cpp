/*
 * Installs the runtimes it is given one after the other, then Python, and reports progress and
 * outcome through the host. install_runtimes passes the work for each known runtime to guarded,
 * which turns a throw into an error row, so one failure does not stop the rest. install_one goes
 * through a runtime's sources in order; install_from downloads the archive, compares its SHA-256
 * with the expected digest and only then unpacks it. Failures collect in a shared `error_lines`,
 * which becomes the error of the whole run. Hashing, unpacking and the Python probe go to the
 * blocking pool to keep the coroutine's thread free.
 */
#include "runtime_manager/installer.hpp"

#include "downloader/downloader.hpp"
#include "extraction/staging.hpp"
#include "runtime_manager/extract.hpp"
#include "runtime_manager/layout.hpp"
#include "runtime_manager/progress.hpp"
#include "runtime_manager/python_bootstrap.hpp"
#include "runtime_manager/python_probe.hpp"
#include "runtime_manager/settings.hpp"
#include "runtime_manager/setup_texts.hpp"
#include "runtime_manager/source_cache.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

namespace norvel::runtimes {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The records of one runtime: same name, display name and step numbers every time.
struct Step {
  std::shared_ptr<GateHost> host;
  std::string name;
  std::string display_name;
  // Counts from 1; `total` includes Python's step, so it is one more than the number of runtimes.
  uint64_t current = 0;
  uint64_t total = 0;

  // The row's text when this runtime is not installed, in the page's language.
  std::string shown(std::string_view text) const {
    return fmt::format(fmt::runtime(text), display_name);
  }
  SetupTexts const& texts() const { return setup_texts(host->locale()); }

  // The result of the send is dropped, so a page that cannot be told does not fail the
  // installation. A throw still reaches the caller.
  void emit(std::string_view stage, uint32_t percent, std::optional<std::string> error = std::nullopt) const {
    RuntimeInstallProgress record{name, display_name, std::string(stage), percent, std::move(error), current, total};
    (void)host->emit(install_progress_event, common::OrderedJson(record));
  }
};

// The last path segment of an address, which names the archive whatever the source.
std::string archive_file_name(std::string_view url) {
  // The query and fragment are cut first, so that a "/" inside them is not taken for a path
  // separator: "x/tool.zip?from=a/b" gives "tool.zip". A path ending in "/" gives an empty name.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct EvpFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// unique_ptr does not call its deleter on null, so fclose is not handed the null of a failed
// fopen.
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Two lower-case digits a byte with the leading zero kept: byte 10 becomes "0a", and the 32 bytes
// of a SHA-256 become 64 characters.
std::string hex_of(unsigned char const* digest, unsigned int length) {
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The file's SHA-256, read piece by piece.
Result<std::string> sha256_file_hex(fs::path const& file) {
  std::unique_ptr<std::FILE, FileClose> in(std::fopen(file.c_str(), "rb"));
  if (!in) return fail("cannot read {}: {}", file.string(), std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, EvpFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("cannot start a SHA-256 digest");
  std::vector<unsigned char> buffer(1 << 20);
  // fread returns 0 at the end of the file and on a read error alike, so the loop ends the same
  // way for both. The ferror check after it keeps a half-read file from yielding a digest.
  while (std::size_t const n = std::fread(buffer.data(), 1, buffer.size(), in.get())) {
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) return fail("cannot compute a SHA-256 digest");
  }
  if (std::ferror(in.get())) return fail("cannot read {}: {}", file.string(), std::strerror(errno));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return fail("cannot compute a SHA-256 digest");
  return hex_of(digest, length);
}

// Far above a publisher's list of a version's archives, far below anything that could strain memory.
constexpr uint64_t kChecksumFileMaxBytes = 64 * 1024;

// Both letter cases pass, because the caller lowers the digits afterwards.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// check_digest compares text exactly and hex_of writes lower case, so a digest from the settings
// or a publisher has to be lowered first.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The digest a checksum file gives for `file`: lines of 64 hexadecimal digits and a file name (a
// "*" before the name marks binary mode), or one line of the digits alone, which names no file and
// so stands only for the archive it was published beside.
std::optional<std::string> digest_in_checksum_file(std::string_view text, std::string_view file) {
  // The lines are collected before one is judged, because whether a bare digest counts depends on
  // how many lines there are.
  std::vector<std::pair<std::string_view, std::string_view>> lines;
  while (!text.empty()) {
    auto const end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a last line break `end` is npos: the line is then the whole rest, and emptying
    // `text` ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto const gap = line.find_first_of(" \t");
    std::string_view digest = line.substr(0, gap);
    std::string_view name = gap == std::string_view::npos ? std::string_view() : line.substr(gap);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    // One star is dropped, so a line ending in " *tool.zip" is compared as "tool.zip".
    if (name.starts_with('*')) name.remove_prefix(1);
    lines.emplace_back(digest, name);
  }
  for (auto const& [digest, name] : lines) {
    bool const named = name == file;
    bool const alone = name.empty() && lines.size() == 1;
    // The first line that fits wins. A line that names the file but carries something other than
    // 64 hexadecimal digits is passed over. Two bare digests match no named archive, since neither
    // says which file it is for.
    if ((named || alone) && is_sha256_hex(digest)) return lower_ascii(std::string(digest));
  }
  return std::nullopt;
}

// The SHA-256 the archive `file` must have: the pinned one, else the one its publisher lists on its
// own origin over https (never the source that served the archive, which could serve a digest to
// match). With neither the archive is refused, so nothing unchecked is ever unpacked and run.
boost::asio::awaitable<Result<std::string>> expected_digest(RuntimeSpec const& row, std::string const& file,
                                                            Timing const& timing, runtime::Clock& clock) {
  auto const settings = runtime_settings();
  // A pin set to an empty text counts as no pin and leads on to the publisher.
  if (auto it = settings.sha256.find(file); it != settings.sha256.end() && !it->second.empty())
    co_return lower_ascii(it->second);
  auto const url = published_digest_url(row, settings.hosts, file);
  if (!url)
    co_return fail("no SHA-256 digest for {}: none is pinned and the publisher's origin is not an https address", file);
  downloader::DownloadLimits limits = downloader::code_download_limits(timing.download_limit);
  // The list is held in memory, unlike the archive, which goes to a file, so its size gets a cap
  // of its own.
  limits.max_body_bytes = kChecksumFileMaxBytes;
  limits.idle_limit = timing.download_idle_limit;
  limits.min_bytes_per_window = timing.download_min_bytes;
  limits.rate_window = timing.download_rate_window;
  // Held by pointer, so the caller's clock must outlive the download.
  limits.clock = &clock;
  auto const no_progress = [](uint64_t, std::optional<uint64_t>) {};
  auto text = co_await downloader::download_bytes(*url, false, no_progress, limits);
  if (!text)
    co_return fail("no SHA-256 digest for {}: the publisher's checksum {} could not be fetched: {}", file,
                   downloader::loggable_url(*url), text.error().message);
  auto digest = digest_in_checksum_file(*text, file);
  if (!digest)
    co_return fail("no SHA-256 digest for {}: the publisher's checksum {} does not list it", file,
                   downloader::loggable_url(*url));
  spdlog::info("[RuntimeManager] {} 的 sha256 取自发布方 {}", file, downloader::loggable_url(*url));
  co_return *digest;
}

// An unreadable file and a mismatch both come back as errors, and install_from then leaves before
// unpacking.
Result<void> check_digest(std::string const& file, std::string const& expected, fs::path const& archive) {
  auto actual = sha256_file_hex(archive);
  if (!actual) return actual.error();
  if (*actual != expected) return fail("sha256 mismatch for {}: expected {}, got {}", file, expected, *actual);
  return ok();
}

boost::asio::awaitable<Result<void>> run_extraction(runtime::Runtime& rt, fs::path target, std::string url,
                                                    fs::path archive, std::string prefix, PercentSender sender) {
  // The job owns its arguments because it runs on another thread, and `mutable` lets them be moved
  // on into extract_archive_task. The sender goes with them and is dropped when that function
  // returns, which is the end forward_extracting waits for.
  auto job = [target = std::move(target), url = std::move(url), archive = std::move(archive),
              prefix = std::move(prefix), sender = std::move(sender)]() mutable {
    return extract_archive_task(std::move(target), std::move(url), extraction::ArchiveInput(archive),
                                std::move(prefix), std::move(sender));
  };
  // A throw becomes an ordinary failed result here. Let out, it would make the `&&` in
  // install_from cancel the forwarding.
  try {
    co_return co_await rt.blocking().run(std::move(job));
  } catch (std::exception const& e) {
    co_return fail("Extract task failed: {}", e.what());
  }
}

boost::asio::awaitable<void> forward_extracting(PercentQueue::Receiver percents, Step const& step) {
  while (std::optional<uint32_t> p = co_await percents.receive()) step.emit("extracting", *p);
}

// The expected digest of each archive file name, found once per runtime: a publisher that could not
// be asked is not asked again for every source.
using DigestMemo = std::map<std::string, Result<std::string>>;

// One source: download, check, unpack. Success or the attempt's error text. The archive goes to a
// file in a private folder of the runtimes folder, on the file system it is unpacked to, and the
// folder goes when the attempt ends, however it ends.
boost::asio::awaitable<Result<void>> install_from(Step const& step, RuntimeSpec const& row, std::string const& url,
                                                  fs::path const& runtimes, fs::path const& folder,
                                                  std::string const& prefix, Timing const& timing,
                                                  DigestMemo& digests, runtime::Clock& clock) {
  auto area = extraction::Staging::beside(runtimes / "download");
  if (!area) co_return fail("Failed to create directory {}: {}", runtimes.string(), area.error().message);
  fs::path const archive = area->path() / "archive";

  // The highest percent sent for this source. It starts from 0 again with the next source, so the
  // row's percent can fall between sources.
  uint32_t highest = 0;
  auto on_progress = [&](uint64_t received, std::optional<uint64_t> length) {
    if (!length || *length == 0) return;
    // Scaled to 99 so that a complete body does not read as finished: 50 of 200 bytes give 4950 /
    // 200 = 24, and 200 of 200 give 99. The 100 comes with "done".
    auto const percent = static_cast<uint32_t>(received * 99 / *length);
    // A piece that does not raise the whole percent sends nothing, which keeps the pages from a
    // record per piece.
    if (percent > highest) {
      highest = percent;
      step.emit("downloading", percent);
    }
  };
  downloader::DownloadLimits limit = downloader::code_download_limits(timing.download_limit);
  limit.idle_limit = timing.download_idle_limit;
  limit.min_bytes_per_window = timing.download_min_bytes;
  limit.rate_window = timing.download_rate_window;
  limit.clock = &clock;
  Result<uint64_t> body = co_await downloader::download_to_file(url, false, on_progress, archive, limit);
  if (!body) co_return body.error();
  std::string const file = archive_file_name(url);
  auto known = digests.find(file);
  // Keyed by file name: two sources offering "tool.zip" share one entry, while a source that names
  // its archive differently gets its own lookup.
  if (known == digests.end()) {
    Result<std::string> expected = co_await expected_digest(row, file, timing, clock);
    known = digests.emplace(file, std::move(expected)).first;
  }
  if (!known->second) co_return known->second.error();
  runtime::Runtime& rt = step.host->runtime();
  // `file` and `archive` are captured by reference, which holds because this frame stays suspended
  // until the job is over. The check must stay ahead of the extraction, as no later step looks at
  // the digest.
  auto digest_job = [&file, expected = *known->second, &archive] { return check_digest(file, expected, archive); };
  if (auto digest = co_await rt.blocking().run(digest_job); !digest) co_return digest.error();

  step.emit("extracting", 0);
  auto executor = co_await boost::asio::this_coro::executor;
  // Posting and awaiting gives other work waiting on the executor a turn before unpacking begins.
  co_await boost::asio::post(executor, boost::asio::use_awaitable);

  auto queue = PercentQueue::make(executor, 64);
  auto extraction = run_extraction(rt, folder, url, archive, prefix, std::move(queue.first));
  auto forwarding = forward_extracting(std::move(queue.second), step);
  // Both run side by side, and the `&&` ends when both have. The percents are thus forwarded
  // before install_one can send "done" or an error. The value is the extraction's, as forwarding
  // returns nothing.
  Result<void> extracted = co_await (std::move(extraction) && std::move(forwarding));
  co_return extracted;
}

// Sends the row's final record itself and returns nothing; the run learns of a failure from the
// line added to `error_lines`.
boost::asio::awaitable<void> install_one(Step const& step, RuntimeSpec const& row, fs::path const& runtimes,
                                                 Timing const& timing, runtime::Clock& clock,
                                                 std::vector<std::string>& error_lines) {
  std::vector<std::string> const sources = prefer_cached_source(row.name, platform_sources(row), clock);
  if (sources.empty()) {
    std::string const message = fmt::format("{}: No download URL available for current platform", row.display_name);
    spdlog::warn("[RuntimeManager] {}", message);
    // The page gets a short text in its own language, while the log and `error_lines` keep the
    // detail.
    step.emit("error", 0, step.shown(step.texts().no_source));
    error_lines.push_back(message);
    co_return;
  }
  step.emit("downloading", 0);
  fs::path const folder = runtimes / row.install_subdir;
  std::string last_error = "No available download source";
  DigestMemo digests;
  for (std::size_t j = 0; j < sources.size(); ++j) {
    std::string const& url = sources[j];
    spdlog::info("[RuntimeManager] {} 尝试源 [{}/{}]: {}", row.name, j + 1, sources.size(), url);
    Result<void> attempt = fail("");
    try {
      attempt =
          co_await install_from(step, row, url, runtimes, folder, platform_strip_prefix(row), timing, digests, clock);
    } catch (std::exception const& e) {
      // A throw is this source's failure: what it left is removed and the next source is tried.
      attempt = fail("{}", e.what());
    }
    if (attempt) {
      spdlog::info("[RuntimeManager] {} 安装成功（使用源：{}）", row.name, url);
      save_source_cache(row.name, url, clock);
      step.emit("done", 100);
      co_return;
    }
    spdlog::warn("[RuntimeManager] {} 源 {} 失败: {}", row.name, url, attempt.error().message);
    last_error = fmt::format("source {} failed: {}", url, attempt.error().message);
    std::error_code ec;
    // The whole install folder goes, not just what this attempt wrote, so that the next source
    // does not unpack over leftovers. An error in removing it is ignored and does not stop the
    // next try.
    fs::remove_all(folder, ec);
  }
  std::string const text = fmt::format("All {} sources failed. Last error: {}", sources.size(), last_error);
  spdlog::warn("[RuntimeManager] {} 所有源安装失败: {}", row.name, text);
  step.emit("error", 0, step.shown(step.texts().all_failed));
  error_lines.push_back(fmt::format("{}: {}", row.display_name, text));
  co_return;
}

// Runs even when the gate found Python ready; a probe that says yes takes the row straight to
// "done" without a download.
boost::asio::awaitable<void> install_python(Step const& step, Timing const& timing, runtime::Clock& clock,
                                            std::vector<std::string>& error_lines) {
  runtime::Runtime& rt = step.host->runtime();
  auto probe = [] { return probe_system_python(); };
  if (co_await rt.blocking().run(probe)) {
    step.emit("done", 100);
    co_return;
  }
  step.emit("downloading", 0);
  auto executor = co_await boost::asio::this_coro::executor;
  auto queue = PercentQueue::make(executor, 0);
  auto bootstrap = bootstrap_python(std::move(queue.first), timing, clock);
  auto forwarder = emit_install_progress(std::move(queue.second), step.host, step.current, step.total);
  // The outcome is looked at once both are over, so no forwarded percent can follow the final
  // record.
  Result<void> result = co_await (std::move(bootstrap) && std::move(forwarder));
  if (!result) {
    spdlog::warn("[RuntimeManager] Python bootstrap 失败: {}", result.error().message);
    step.emit("error", 0, std::string(step.texts().python_failed));
    error_lines.push_back("Python: " + result.error().message);
    co_return;
  }
  spdlog::info("[RuntimeManager] Python 通过 uv 安装完成");
  // decide calls this too, but that was before Python was installed here. It finishes before
  // "done" is sent.
  auto shims = [] { ensure_pip_shims(); };
  co_await rt.blocking().run(shims);
  step.emit("done", 100);
}

// Every runtime ends with one final record, a throw included, and the others still run.
boost::asio::awaitable<void> guarded(Step const& step, std::vector<std::string>& error_lines,
                                     boost::asio::awaitable<void> work) {
  std::optional<std::string> thrown;
  try {
    // The work has not started when it is passed in: an Asio awaitable runs from its co_await, so
    // its throws surface inside this try.
    co_await std::move(work);
  } catch (std::exception const& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  if (!thrown) co_return;
  spdlog::warn("[RuntimeManager] {} 安装异常: {}", step.name, *thrown);
  // Added before the event is sent, so the run counts as failed even if the send throws too.
  error_lines.push_back(fmt::format("{}: {}", step.display_name, *thrown));
  try {
    step.emit("error", 0, step.shown(step.texts().unexpected));
  } catch (std::exception const& e) {
    spdlog::warn("[RuntimeManager] {} 进度事件发送失败: {}", step.name, e.what());
  }
}

}  // namespace

// Hashes bytes already in memory. An empty result means the digest could not be computed; empty
// input still gives 64 digits.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return hex_of(digest, length);
}

boost::asio::awaitable<Result<void>> install_runtimes(std::shared_ptr<GateHost> host,
                                                      std::vector<DetectedRuntime> runtimes, Timing timing,
                                                      runtime::Clock& clock) {
  auto dir = runtimes_dir();
  // Leaving here, or on the folder error below, sends no record; install_runtimes_in_background
  // then gives the open rows their error.
  if (!dir) co_return fail("Cannot determine runtimes directory: {}", dir.error().message);
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) co_return fail("Failed to create runtimes dir: {}", os_error(ec).message);

  // Two runtimes give a total of 3: they are steps 1 and 2, and Python is step 3, the same count
  // as in initial_records.
  uint64_t const total = runtimes.size() + 1;
  uint64_t current = 0;
  std::vector<std::string> error_lines;
  std::vector<RuntimeSpec> const rows = runtime_specs();
  for (auto const& entry : runtimes) {
    // Counted before the lookup, so an unknown name uses up its step and the later rows keep their
    // numbers.
    ++current;
    RuntimeSpec const* row = nullptr;
    for (auto const& r : rows)
      if (r.name == entry.name) row = &r;
    if (row == nullptr) {
      spdlog::warn("[RuntimeManager] Unknown runtime: {}", entry.name);
      continue;
    }
    // The work holds `step`, the row, the folder and `error_lines` by reference; awaiting it
    // within this turn of the loop keeps them alive.
    Step const step{host, row->name, row->display_name, current, total};
    // Operands are built as named locals: g++ 12 corrupts temporaries built inside co_await.
    auto work = install_one(step, *row, *dir, timing, clock, error_lines);
    co_await guarded(step, error_lines, std::move(work));
  }

  Step const python{host, "python", "Python", total, total};
  auto python_work = install_python(python, timing, clock, error_lines);
  co_await guarded(python, error_lines, std::move(python_work));

  // Failures of single runtimes surface here, after the others and Python have had their turn.
  if (error_lines.empty()) co_return ok();
  std::string joined;
  // The line break goes in front of the second and later lines, so the text neither starts nor
  // ends with one.
  for (auto const& line : error_lines) joined += (joined.empty() ? "" : "\n") + line;
  co_return fail("Some runtimes failed to install:\n{}", joined);
}

}  // namespace norvel::runtimes
