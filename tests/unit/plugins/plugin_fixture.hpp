// A plugin instance of its own per test: fake clock, captured console, own runtime and folders.
#pragma once

#include "common/user_manager.hpp"
#include "plugins/commands.hpp"
#include "runtime/block_on.hpp"
#include "runtime/fake_clock.hpp"
#include "runtime/runtime.hpp"
#include "unit/plugins/console_capture.hpp"
#include "unit/plugins/store_fixture.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace norvel::test {

// Waits for a condition other threads make true, polling with a real-time deadline.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Uses the steady clock, as a test's fake clock wouldn't move while this waits.
  auto const end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the deadline, so it is tried at least once even with a limit
  // of zero. It runs on the calling thread and must do its own locking.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline runtime::Runtime::Options two_workers() {
  runtime::Runtime::Options o;
  o.worker_threads = 2;
  return o;
}

class PluginFixture : public StoreFixture {
 protected:
  // Proxy settings from the machine are removed so they can't redirect requests. The user record
  // isn't held by the fixture, so a sign-in left by an earlier test is cleared too.
  PluginFixture() {
    env_.clear("http_proxy")
        .clear("HTTP_PROXY")
        .clear("https_proxy")
        .clear("HTTPS_PROXY")
        .clear("all_proxy")
        .clear("ALL_PROXY");
    run(common::clear_user_record());
  }

  // The environment the plugin is built with; tests change it before plugin() is first used.
  plugins::MonitorEnvironment environment() {
    // Holds plain pointers into the fixture, so the plugin mustn't be used after the fixture is
    // gone.
    plugins::MonitorEnvironment e;
    e.clock = &clock_;
    e.console = &console_;
    e.runtime = &rt_;
    // Reads api_base_ at each call, so a test can change the address after the plugin is built.
    e.load_config = [this] { return common::AppConfig{std::nullopt, api_base_}; };
    return e;
  }

  std::shared_ptr<plugins::SharedPlugin> plugin() {
    // Built on first use and then kept, so the commands of one test share their pollers and lock.
    if (!plugin_) plugin_ = std::make_shared<plugins::SharedPlugin>(environment());
    return plugin_;
  }

  // Blocks the calling thread until the coroutine ends, so effects of the command itself can be
  // checked right after.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(rt_, std::move(work));
  }

  void sign_in(std::string user_id, std::optional<std::string> token = "tok") {
    common::UserInfo user;
    user.user_id = std::move(user_id);
    user.token = std::move(token);
    run(common::set_user_record(std::move(user)));
  }
  void sign_out() { run(common::clear_user_record()); }

  // A folder under the test's temporary folder, created.
  std::filesystem::path folder(std::string const& name) {
    auto p = root() / name;
    std::filesystem::create_directories(p);
    return p;
  }

  common::CreateMonitorConfigRequest request(std::string name, std::filesystem::path const& path,
                                             bool enabled = true,
                                             std::vector<std::string> types = {"txt"}) {
    common::CreateMonitorConfigRequest r;
    r.name = std::move(name);
    r.monitor_path = path.string();
    r.file_types = std::move(types);
    // Reads r.name because name has been moved from. An empty name still gives "flow-", so
    // validation fails on the name alone.
    r.flow_id = "flow-" + r.name;
    r.flow_type = "workflow";
    r.enabled = enabled;
    return r;
  }

  std::optional<std::string> api_base_ = "http://127.0.0.1:9";
  runtime::FakeClock clock_;
  ConsoleCapture console_;
  runtime::Runtime rt_{two_workers()};
  // Declared last and so released first, while the runtime, console and clock it points to still
  // exist.
  std::shared_ptr<plugins::SharedPlugin> plugin_;
};

}  // namespace norvel::test
