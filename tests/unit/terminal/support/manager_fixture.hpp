// A session manager of its own for each test: its own runtime, configuration folder and neighbours.
#pragma once

#include "ht_integration/pty_backend/pty_session.hpp"
#include "ht_integration/session_manager.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "unit/terminal/support/fake_session.hpp"
#include "unit/terminal/support/temp_dir.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace norvel::test {

inline terminal::Neighbours test_neighbours(std::filesystem::path const& config_dir,
                                            std::optional<std::string> api_base = std::nullopt) {
  auto n = terminal::default_neighbours();
  n.config_dir = [config_dir] { return std::optional<std::filesystem::path>(config_dir); };
  n.api_base_url = [api_base] { return api_base; };
  return n;
}

struct ManagerSetup {
  runtime::Clock* clock = &runtime::system_clock();
  terminal::TerminalTiming timing = {};
  std::function<void(terminal::ManagerOptions&)> tweak;
};

class ManagerFixture {
 public:
  using Setup = ManagerSetup;

  explicit ManagerFixture(Setup setup = Setup{}) {
    runtime::Runtime::Options o;
    o.worker_threads = 2;
    runtime_ = std::make_unique<runtime::Runtime>(o);
    terminal::ManagerOptions options;
    options.runtime = runtime_.get();
    options.clock = setup.clock;
    options.timing = setup.timing;
    options.neighbours = test_neighbours(dir_.path() / "config");
    if (setup.tweak) setup.tweak(options);
    manager_ = terminal::SessionManager::create(std::move(options));
  }
  // Sessions still in the table are killed, and their threads are waited for, so nothing of a
  // test runs on into the next or logs after the test's log capture is gone.
  ~ManagerFixture() {
    for (auto const& id : live_ids_) (void)run(manager_->kill_session(id));
    (void)terminal::wait_for_session_threads(std::chrono::seconds(20));
    manager_.reset();
    runtime_->shutdown();
  }
  // Ids of real sessions a test started, killed at the end if still there.
  void track(std::string id) { live_ids_.push_back(std::move(id)); }

  std::shared_ptr<terminal::SessionManager> const& manager() const { return manager_; }
  runtime::Runtime& rt() { return *runtime_; }
  std::filesystem::path config_dir() const { return dir_.path() / "config"; }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(*runtime_, std::move(work));
  }

  // Puts a session served by a scripted actor into the table.
  std::shared_ptr<ScriptedActor> add_session(std::string const& id, std::optional<terminal::WatchContext> watch = {},
                                             std::optional<std::string> flow_session = {},
                                             std::shared_ptr<terminal::KillHandle> kill = {}) {
    auto actor = make_scripted_actor();
    terminal::SessionEntry entry{*manager_->output_file_path(id), std::move(watch), std::move(flow_session),
                                 ScriptedActor::start(*runtime_, actor),
                                 std::make_shared<std::atomic<std::uint64_t>>(0), std::move(kill)};
    std::optional<terminal::StartSlot> slot = run(manager_->reserve_start());
    run(manager_->insert(id, std::move(entry), std::move(slot.value())));
    return actor;
  }

 private:
  TempFolder dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<terminal::SessionManager> manager_;
  std::vector<std::string> live_ids_;
};

}  // namespace norvel::test
