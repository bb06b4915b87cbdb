// Shared set-up of the MCP tests: a scratch configuration folder, recorded events and
// publications, short time limits, the fake server's launch, and a clean manager afterwards.
#pragma once

#include "common/records/mcp_config.hpp"
#include "mcp/manager.hpp"
#include "mcp/process.hpp"
#include "mcp/services.hpp"
#include "mcp/store.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/mcp_servers.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "support/paths.hpp"

namespace norvel::test {

class RecordingHost : public mcp::McpHost {
 public:
  void emit_to_all(std::string const& event, nlohmann::json const& payload) override {
    if (on_emit) on_emit(event, payload);
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }
  Result<bool> open_or_focus_window(std::string const& label, std::string const& page, std::string const& title,
                                    double width, double height) override {
    std::lock_guard lock(mutex_);
    windows_.push_back(nlohmann::json{label, page, title, width, height});
    return window_created;
  }
  boost::asio::awaitable<void> wait_for_window_ready(std::string event, std::uint64_t limit_seconds) override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(nlohmann::json{event, limit_seconds});
    }
    co_return;
  }

  std::vector<nlohmann::json> payloads(std::string const& event) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (auto const& [e, p] : events_)
      if (e == event) out.push_back(p);
    return out;
  }
  std::vector<nlohmann::json> windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
  }
  std::vector<nlohmann::json> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  Result<bool> window_created = true;
  // Sees every event as it is emitted, on the emitting task; set before anything emits.
  std::function<void(std::string const& event, nlohmann::json const& payload)> on_emit;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<nlohmann::json> windows_;
  std::vector<nlohmann::json> waits_;
};

class McpTest : public ::testing::Test {
 protected:
  McpTest() {
    env_.set("XDG_CONFIG_HOME", temp_.path().string());
    timings_.request_limit = std::chrono::seconds(20);
    timings_.sync_delay = std::chrono::milliseconds(50);
    timings_.watchdog_period = std::chrono::milliseconds(100);
    timings_.remove_retry_delay_ms = 10;
    apply_services();
  }

  void TearDown() override {
    run(norvel::test::end_every_mcp_server());
    mcp::set_mcp_services({});
  }

  void apply_services() {
    mcp::McpServices s;
    s.host = host_;
    auto syncs = syncs_;
    s.sync_instances = [syncs]() -> boost::asio::awaitable<void> {
      syncs->fetch_add(1);
      co_return;
    };
    s.timings = timings_;
    s.download = download_;
    mcp::set_mcp_services(std::move(s));
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(rt_, std::move(work));
  }

  std::filesystem::path config_dir() const { return temp_.path() / "norvel_desktop_cn"; }
  std::filesystem::path server_dir(std::string const& name) const { return config_dir() / "mcps" / name; }

  static std::string fixture_script() { return norvel::test::source_dir().string() + "/tests/fixtures/mcp/fake_server.py"; }

  // A server run by the fake script with these options.
  static common::McpConfig fake_config(std::string name, std::vector<std::string> options = {},
                                       bool auto_start = false) {
    common::McpConfig c;
    c.name = std::move(name);
    c.launch.command = "python3";
    c.launch.args.push_back(fixture_script());
    for (auto& o : options) c.launch.args.push_back(std::move(o));
    c.auto_start = auto_start;
    return c;
  }

  void store(std::vector<common::McpConfig> configs) {
    common::McpStore s;
    for (auto& c : configs) mcp::mcp_store_upsert(s, std::move(c));
    ASSERT_TRUE(mcp::save_mcp_store(s));
  }

  // Registers and starts; the start's outcome.
  Result<void> register_and_start(common::McpConfig config) {
    return run([](common::McpConfig c) -> boost::asio::awaitable<Result<void>> {
      auto manager = co_await mcp::lock_mcp_manager();
      auto name = c.name;
      if (auto r = mcp::register_server(*manager, std::move(c)); !r) co_return r.error();
      co_return co_await mcp::start_mcp(manager, name);
    }(std::move(config)));
  }

  template <class F>
  auto with_manager(F f) {
    return run([](F f) -> boost::asio::awaitable<decltype(f(std::declval<mcp::McpManager&>()))> {
      auto manager = co_await mcp::lock_mcp_manager();
      co_return f(*manager);
    }(std::move(f)));
  }

  static bool wait_until(std::function<bool()> const& ready,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
  }

  static std::vector<std::string> file_lines(std::filesystem::path const& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static std::string file_text(std::filesystem::path const& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempFolder temp_;
  ScopedEnv env_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<std::atomic<int>> syncs_ = std::make_shared<std::atomic<int>>(0);
  mcp::McpTimings timings_;
  mcp::DownloadFn download_;
  runtime::Runtime rt_;
};

}  // namespace norvel::test
