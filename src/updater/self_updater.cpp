/*
 * Finds a newer signed release and installs it in place of the program folder. The builder checks
 * the settings and freezes them in a shared configuration, and the check turns the first usable
 * manifest that offers a newer version into a handle holding that configuration. The handle
 * downloads the package into a staging folder, verifies its signature, installs it and saves the
 * record by which the kept version can watch the first start. Downloads are awaited as coroutines,
 * while the signature check and the install go to the runtime's blocking pool.
 */
#include "updater/self_updater.hpp"

#include "downloader/downloader.hpp"
#include "extraction/staging.hpp"
#include "platform/process_info.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "updater/package_version.hpp"
#include "updater/start_watch.hpp"
#include "updater/version.hpp"

#include "updater/detail/web_address.hpp"
#include <spdlog/spdlog.h>

namespace norvel::updater {

// Filled once by build() and then shared as const, so the key and the running version are parsed a
// single time and a handle can outlive the SelfUpdater that made it.
struct SelfUpdater::Config {
  SelfUpdaterSettings settings;
  MinisignPublicKey key;
  SemVer current;
};

// What one check learned. signed_minimum is set only from a trusted comment that verified against
// the key; version, notes and raw are the manifest's own statements.
struct UpdateHandle::Data {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  nlohmann::json raw;
  std::optional<std::string> signed_minimum;
  PlatformPackage package;
  std::shared_ptr<SelfUpdater::Config const> config;
};

namespace {

// Far above any manifest (a version, notes and a few package entries), far below what would
// take memory: a manifest is held whole before it is parsed.
constexpr std::uint64_t kManifestMaxBytes = 256 << 10;

// Neither the manifest nor the package may be steered to plain http on the way.
boost::asio::awaitable<Result<std::string>> shared_fetch(std::string url, FetchProgress progress) {
  downloader::DownloadLimits limits = downloader::code_download_limits();
  // Only the body size is tightened here, to 256 << 10 = 262144 bytes; the other limits stay those
  // for code downloads.
  limits.max_body_bytes = kManifestMaxBytes;
  return downloader::download_bytes(std::move(url), false, std::move(progress), limits);
}

boost::asio::awaitable<Result<std::uint64_t>> shared_fetch_to_file(std::string url, FetchProgress progress,
                                                                   std::filesystem::path file) {
  downloader::DownloadLimits limits = downloader::code_download_limits();
  return downloader::download_to_file(std::move(url), false, std::move(progress), std::move(file), limits);
}

// The folder to replace is the executable's parent: /opt/app/prog gives the folder /opt/app and
// the name prog. A bare `prog` has no parent path and is refused, since no folder could be derived
// from it.
Result<InstallTarget> install_target(SelfUpdaterSettings const& settings) {
  std::filesystem::path exe = settings.program_exe;
  if (exe.empty()) {
    auto running = platform::current_exe_path();
    if (!running) return fail("the running program cannot be located: {}", running.error().message);
    exe = *running;
  }
  if (!exe.has_filename() || !exe.has_parent_path()) return fail("the program path {} has no folder", exe.string());
  return InstallTarget{exe.parent_path(), exe.filename().string(), settings.records_dir};
}

}  // namespace

std::string const& UpdateHandle::version() const { return data_->version; }
std::string const& UpdateHandle::current_version() const { return data_->current_version; }
std::optional<std::string> const& UpdateHandle::notes() const { return data_->notes; }
nlohmann::json const& UpdateHandle::raw_json() const { return data_->raw; }
std::optional<std::string> const& UpdateHandle::signed_min_supported_version() const { return data_->signed_minimum; }

boost::asio::awaitable<Result<void>> UpdateHandle::download_and_install(ChunkFn on_chunk, FinishFn on_finish) const {
  // This copy keeps the data, and the settings referenced below, alive across the awaits even if
  // the handle is destroyed meanwhile.
  auto data = data_;
  auto const& settings = data->config->settings;
  auto target = install_target(settings);
  if (!target) co_return target.error();
  // Looked up before the download, so a call from outside the runtime fails without fetching
  // anything.
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) co_return fail("the install must run on the asynchronous runtime");
  // In the private folder, where nothing else can put a file in its place.
  auto const places = target->places();
  if (auto made = make_records_folder(places); !made) co_return made.error();
  auto area = extraction::Staging::beside(places.downloads());
  if (!area) co_return fail("the download folder in {} cannot be created: {}", places.records.string(),
                            area.error().message);
  std::filesystem::path const package = area->path() / "package.tar.gz";

  std::uint64_t seen = 0;
  FetchProgress progress = [&seen, &on_chunk](std::uint64_t received, std::optional<std::uint64_t> length) {
    // The fetch reports running totals but on_chunk wants piece lengths: totals 100, 250, 250 give
    // 100, 150, 0. A total that falls, say from 250 to 40, gives 0 instead of wrapping the
    // unsigned subtraction, and counting goes on from 40.
    std::uint64_t const piece = received >= seen ? received - seen : 0;
    seen = received;
    if (on_chunk) on_chunk(piece, length);
  };
  std::string url = data->package.url;
  Result<std::uint64_t> body = co_await settings.fetch_to_file(std::move(url), std::move(progress), package);
  if (!body) co_return body.error();
  // Means only that the bytes have arrived; the signature check and the install can still fail
  // after it.
  if (on_finish) on_finish();

  auto signature = parse_signature(data->package.signature);
  if (!signature) co_return signature.error();
  // The key, signature and path are captured by value because the check runs on another thread.
  auto verify = [key = data->config->key, signature = *signature, package] {
    return verify_signature_file(key, signature, package);
  };
  if (auto verified = co_await rt->blocking().run(std::move(verify)); !verified) co_return verified.error();
  spdlog::info("[Updater] package signature verified with key {}", key_id_text(signature->key_id));

  auto job = [package, where = *target, step = settings.swap_step, version = data->version,
              previous = settings.current_version, running = data->config->current]() -> Result<void> {
    extraction::ArchiveInput const input(package);
    // A validly signed older release under a newer manifest version would take the program back.
    if (auto fits = check_package_version(input, version, running, previous); !fits) return fits.error();
    auto installed = install_package(input, where, step);
    if (!installed) return installed.error();
    // The restart lets the kept version watch the new one's first start.
    auto const places = where.places();
    PendingUpdate pending{places.program, where.exe_name, version, previous, installed->carried, installed->shipped,
                          {}, {}};
    // Taken after the install, when the program place holds the new folder and previous() the
    // replaced one. A rollback later compares both, so it moves only these two folders.
    auto const installed_id = folder_identity(places.program);
    auto const kept_id = folder_identity(places.previous());
    Result<void> saved = fail("the installed folders cannot be looked at");
    if (installed_id && kept_id) {
      pending.program_id = *installed_id;
      pending.previous_id = *kept_id;
      saved = save_pending_update(places, pending);
    }
    // The new version is already in place, so failing to save the record costs only the watch and
    // the install still counts as done.
    if (!saved)
      spdlog::warn("[Updater] the new version's first start will not be watched: {}", saved.error().message);
    return ok();
  };
  Result<void> installed = co_await rt->blocking().run(std::move(job));
  if (!installed) co_return installed.error();
  if (settings.after_install) settings.after_install();
  co_return ok();
}

// An endpoint is passed over only when its fetch or its manifest's parsing fails. The first
// manifest that parses decides: a version that is not newer gives an empty optional and a missing
// package for the platform gives an error, both without asking the next endpoint. If the first
// endpoint fails and the second offers 1.2.0 to a running 1.1.0, the second one's handle is
// returned.
boost::asio::awaitable<Result<std::optional<UpdateHandle>>> SelfUpdater::check() const {
  auto config = config_;
  Error last = fail("no update endpoint is configured");
  for (auto const& endpoint : config->settings.endpoints) {
    std::string url = endpoint;
    FetchProgress none;
    Result<std::string> fetched = co_await config->settings.fetch(std::move(url), std::move(none));
    if (!fetched) {
      last = fetched.error();
      continue;
    }
    auto manifest = parse_manifest(*fetched);
    if (!manifest) {
      last = manifest.error();
      continue;
    }
    if (compare_precedence(manifest->parsed_version, config->current) <= 0) co_return std::optional<UpdateHandle>();
    auto package = manifest->package_for(config->settings.platform);
    if (!package) co_return package.error();
    std::optional<std::string> signed_minimum;
    // A bad signature is no error at this point: the update is still offered, without a signed
    // minimum, and download_and_install refuses the package later.
    if (auto signature = parse_signature(package->signature); signature) {
      if (verify_trusted_comment(config->key, *signature))
        signed_minimum = trusted_comment_field(signature->trusted_comment, "min_supported_version");
    }
    auto data = std::make_shared<UpdateHandle::Data>();
    data->version = manifest->version;
    data->current_version = config->settings.current_version;
    data->notes = manifest->notes;
    data->raw = std::move(manifest->raw);
    data->signed_minimum = std::move(signed_minimum);
    data->package = std::move(*package);
    data->config = config;
    co_return std::optional<UpdateHandle>(UpdateHandle(std::move(data)));
  }
  co_return last;
}

Result<void> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  // Every address is checked before the list is replaced, so a refused list leaves the earlier one
  // in force.
  for (auto const& url : urls) {
    if (!detail::is_web_address(url)) return fail("the update endpoint `{}` is not an http or https address", url);
  }
  settings_.endpoints = std::move(urls);
  return ok();
}

Result<SelfUpdater> UpdaterBuilder::build() const {
  if (settings_.endpoints.empty()) return fail("no update endpoint is configured");
  auto key = parse_public_key(settings_.pubkey);
  if (!key) return fail("the configured update key is unusable: {}", key.error().message);
  auto current = parse_version(settings_.current_version);
  if (!current) return fail("the running version is unusable: {}", current.error().message);
  auto config = std::make_shared<SelfUpdater::Config>();
  config->settings = settings_;
  // Filling in the defaults here lets check() and download_and_install() call both functions
  // without testing for an empty one.
  if (!config->settings.fetch) config->settings.fetch = &shared_fetch;
  if (!config->settings.fetch_to_file) config->settings.fetch_to_file = &shared_fetch_to_file;
  config->key = *key;
  config->current = *current;
  return SelfUpdater(std::move(config));
}

}  // namespace norvel::updater
