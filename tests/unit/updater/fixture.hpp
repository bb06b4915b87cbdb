// The updater under test: a runtime, a fake clock, the recording host, in-memory manifests and
// packages behind a fake fetch, and a key pair made for the test.
#pragma once

#include "runtime/fake_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "sim/updates/fake_host.hpp"
#include "sim/updates/signing.hpp"
#include "sim/updates/update_server.hpp"
#include "support/temp_folder.hpp"
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvel::test {

// What the fake fetch answers for one address: the body in pieces, or an error text.
struct FakeResponse {
  std::vector<std::string> pieces;
  bool announce_length = true;
  std::optional<std::string> error;
  // A download into a file breaks after this many pieces, leaving them in the file.
  std::optional<std::size_t> cut_after;

  static FakeResponse of(std::vector<std::string> pieces, bool announce_length = true) {
    FakeResponse r;
    r.pieces = std::move(pieces);
    r.announce_length = announce_length;
    return r;
  }
  static FakeResponse failing(std::string error) {
    FakeResponse r;
    r.error = std::move(error);
    return r;
  }
};

class FakeFetch {
 public:
  void serve(std::string url, FakeResponse response) {
    std::lock_guard lock(state_->mutex);
    state_->responses[std::move(url)] = std::move(response);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  // The files the downloads into a file were asked to write.
  std::vector<std::filesystem::path> files() const {
    std::lock_guard lock(state_->mutex);
    return state_->files;
  }
  updater::FetchFn fn() const {
    return [state = state_](std::string url, updater::FetchProgress progress) {
      return answer(state, std::move(url), std::move(progress));
    };
  }
  // The same answers written to the file, as the shared downloader writes them.
  updater::FetchToFileFn to_file_fn() const {
    return [state = state_](std::string url, updater::FetchProgress progress, std::filesystem::path file) {
      return answer_to_file(state, std::move(url), std::move(progress), std::move(file));
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, FakeResponse> responses;
    std::vector<std::string> requests;
    std::vector<std::filesystem::path> files;
  };

  static boost::asio::awaitable<Result<std::string>> answer(std::shared_ptr<State> state, std::string url,
                                                            updater::FetchProgress progress) {
    FakeResponse response;
    {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(url);
      auto it = state->responses.find(url);
      if (it == state->responses.end()) co_return fail("请求失败: {}", "Couldn't connect to server");
      response = it->second;
    }
    if (response.error) co_return fail(*response.error);
    std::string body;
    for (auto const& piece : response.pieces) body += piece;
    std::optional<std::uint64_t> length;
    if (response.announce_length) length = body.size();
    std::uint64_t received = 0;
    for (auto const& piece : response.pieces) {
      received += piece.size();
      if (progress) progress(received, length);
    }
    co_return body;
  }

  // Piece by piece into the file, each piece there before its progress call.
  static boost::asio::awaitable<Result<std::uint64_t>> answer_to_file(std::shared_ptr<State> state, std::string url,
                                                                      updater::FetchProgress progress,
                                                                      std::filesystem::path file) {
    FakeResponse response;
    {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(url);
      state->files.push_back(file);
      auto it = state->responses.find(url);
      if (it == state->responses.end()) co_return fail("请求失败: {}", "Couldn't connect to server");
      response = it->second;
    }
    if (response.error) co_return fail(*response.error);
    if (std::filesystem::exists(std::filesystem::symlink_status(file)))
      co_return fail("下载失败: 无法创建文件 {}: {}", file.string(), "File exists");
    std::ofstream out(file, std::ios::binary);
    std::optional<std::uint64_t> length;
    if (response.announce_length) {
      length = 0;
      for (auto const& piece : response.pieces) *length += piece.size();
    }
    std::uint64_t received = 0;
    for (std::size_t i = 0; i < response.pieces.size(); ++i) {
      if (response.cut_after && i == *response.cut_after) co_return fail("下载流错误: {}", "the connection was reset");
      out << response.pieces[i] << std::flush;
      received += response.pieces[i].size();
      if (progress) progress(received, length);
    }
    co_return received;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class UpdaterFixture : public ::testing::Test {
 protected:
  static constexpr char const* endpoint = "https://updates.example.test";
  static constexpr char const* package_url = "https://updates.example.test/packages/pkg.tar.gz";

  UpdaterFixture() : rt_(options()), state_(clock_) {
    host_ = std::make_shared<FakeUpdaterHost>(rt_);
    keys_ = make_test_key_pair();
    settings_ = std::make_shared<updater::SelfUpdaterSettings>();
    settings_->endpoints = {updater::manifest_url(endpoint)};
    settings_->pubkey = base64(keys_.public_key_file());
    settings_->current_version = "1.0.5501";
    settings_->platform = "linux-x86_64";
    settings_->fetch = fetch_.fn();
    settings_->fetch_to_file = fetch_.to_file_fn();
    settings_->program_exe = program_dir() / "norvel-desktop";
    settings_->records_dir = records_dir();
    std::filesystem::create_directories(program_dir());
    write_text_file(program_dir() / "norvel-desktop", "old program");
  }

  // Tasks still running (the schedule) hold the clock and the state, so they end first.
  ~UpdaterFixture() override { rt_.shutdown(); }

  static runtime::Runtime::Options options() {
    runtime::Runtime::Options o;
    o.worker_threads = 2;
    return o;
  }

  std::filesystem::path program_dir() const { return temp_.path() / "app"; }
  // The updater's private folder, away from the folder that holds the program.
  std::filesystem::path records_dir() const { return temp_.path() / "state" / "update"; }
  updater::UpdatePlaces places() const { return updater::update_places(program_dir(), records_dir()); }

  updater::UpdaterApp app() {
    updater::UpdaterApp a;
    a.host = host_;
    a.self_updater = settings_;
    a.updater_endpoint = endpoint;
    a.user_agent = "test agent";
    a.clock = &clock_;
    a.state = &state_;
    return a;
  }

  // Serves a manifest for `release` (its package signed with the test key unless the release
  // carries a signature) and the package in `pieces`.
  void publish(Release release, std::vector<std::string> pieces = {}, bool announce_length = true) {
    std::string package;
    for (auto const& p : pieces) package += p;
    if (release.signature.empty())
      release.signature = sign_like_minisign(keys_, package, true, trusted_comment_with(release.signed_minimum));
    fetch_.serve(updater::manifest_url(endpoint), FakeResponse::of({manifest_for(release, package_url).dump()}));
    fetch_.serve(package_url, FakeResponse::of(std::move(pieces), announce_length));
  }

  // Runs a coroutine on the runtime and waits for it on the test thread.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto task = runtime::spawn(rt_, "test", std::move(work));
    auto joined = task.wait();
    if (!joined) throw std::runtime_error("the task did not finish: " + joined.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*joined);
  }

  TempFolder temp_;
  runtime::Runtime rt_;
  runtime::FakeClock clock_;
  updater::UpdaterState state_;
  std::shared_ptr<FakeUpdaterHost> host_;
  TestKeyPair keys_;
  FakeFetch fetch_;
  std::shared_ptr<updater::SelfUpdaterSettings> settings_;
};

}  // namespace norvel::test
