// The program's signed self-updater: fetches the manifest, finds a newer release, downloads,
// verifies and installs its package.
#pragma once

#include "common/result.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/package_install.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvel::updater {

// An HTTP GET whose whole body comes back, with the bytes received so far and the announced
// length after every piece.
using FetchProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> length)>;
using FetchFn = std::function<boost::asio::awaitable<Result<std::string>>(std::string url, FetchProgress progress)>;
// The same GET with the body written to `file`, which it creates (it must not exist yet) and
// removes again on a failure: the bytes written.
using FetchToFileFn = std::function<boost::asio::awaitable<Result<std::uint64_t>>(std::string url, FetchProgress progress,
                                                                                  std::filesystem::path file)>;

// The build-time settings the self-updater is registered with.
struct SelfUpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;           // minisign public key (file text, its base64, or the key line)
  std::string current_version;  // the running program's version
  std::string platform;         // the manifest's key for this build's package
  std::string install_mode;     // the Windows installer's mode; nothing here depends on it
  // The running executable; empty means the platform layer's answer at install time.
  std::filesystem::path program_exe;
  // The updater's private folder (journal, records, staging, kept version, downloads); empty
  // means the default one of the program's private state.
  std::filesystem::path records_dir;
  // Default: the shared downloader, without the user's credential (the download storage is not
  // the platform's API). `fetch` reads the manifest, `fetch_to_file` the package.
  FetchFn fetch;
  FetchToFileFn fetch_to_file;
  // Runs after a successful install, as the Windows installer ends the process; empty: the
  // install simply returns.
  std::function<void()> after_install;
  // Called before each step of the program folder's swap (tests).
  SwapStep swap_step;
};

// Called once per received piece with its length and the announced package length.
using ChunkFn = std::function<void(std::uint64_t piece, std::optional<std::uint64_t> content_length)>;
using FinishFn = std::function<void()>;

// One found update, as the check hands it to the download.
class UpdateHandle {
 public:
  struct Data;
  explicit UpdateHandle(std::shared_ptr<Data const> data) : data_(std::move(data)) {}

  std::string const& version() const;
  std::string const& current_version() const;
  std::optional<std::string> const& notes() const;
  nlohmann::json const& raw_json() const;
  // The lowest version that may keep running, as the publisher signed it: the
  // `min_supported_version` field of the trusted comment of the package's signature, checked
  // against the configured key. The manifest's own field is not signed and says nothing.
  std::optional<std::string> const& signed_min_supported_version() const;

  // Downloads the package (chunk callback per piece, finish callback after the last) into a file
  // in the updater's private folder, then checks its signature against the
  // configured key and only then reads anything of it, and installs it; the folder goes when
  // this ends, however it ends. Must be awaited on a runtime thread; the checks and the install
  // run on the runtime's blocking pool.
  boost::asio::awaitable<Result<void>> download_and_install(ChunkFn on_chunk, FinishFn on_finish) const;

 private:
  std::shared_ptr<Data const> data_;
};

class SelfUpdater {
 public:
  struct Config;
  explicit SelfUpdater(std::shared_ptr<Config const> config) : config_(std::move(config)) {}

  // Asks each endpoint in turn for the manifest; none when the offered version is not newer
  // than the running one; the last endpoint's error when none answers.
  boost::asio::awaitable<Result<std::optional<UpdateHandle>>> check() const;

 private:
  std::shared_ptr<Config const> config_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(SelfUpdaterSettings settings) : settings_(std::move(settings)) {}

  // Replaces the endpoint list; every entry must be an http or https address.
  Result<void> endpoints(std::vector<std::string> urls);
  // Fails when the key, the running version or the endpoint list is unusable.
  Result<SelfUpdater> build() const;

 private:
  SelfUpdaterSettings settings_;
};

}  // namespace norvel::updater
