// Shared set-up of the sandbox tests: every process-wide piece pointed at a fresh folder, short
// task timings, recorded events, and an ACL backend that can fail or hold chosen grants.
#pragma once

#include "platform/folder_acl.hpp"
#include "platform/thread_name.hpp"
#include "sandbox/ace_store.hpp"
#include "sandbox/ace_tasks.hpp"
#include "sandbox/aces.hpp"
#include "sandbox/flow_sandbox.hpp"
#include "sandbox/profiles.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norvel::test {

namespace fs = std::filesystem;
using platform::SidBytes;

// Waits for `pred` with a deadline instead of sleeping a fixed time.
inline bool eventually(std::function<bool()> const& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto const end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The session the proxy admits: this process's own. A process whose session leader lies outside
// its PID namespace (a container's exec'd command) sees session 0, which the proxy never admits,
// so such a process starts a session of its own first.
inline int own_session_id() {
  if (::getsid(0) <= 0) (void)::setsid();
  return static_cast<int>(::getsid(0));
}

inline void write_text(fs::path const& p, std::string const& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The system's ACLs, with grants that fail for chosen names and a gate that holds a grant of a
// chosen name until it is opened.
class ScriptedAcl final : public platform::FolderAcl {
 public:
  ScriptedAcl() : real_(platform::posix_folder_acl()) {}

  Result<void> grant(fs::path const& path, SidBytes const& sid, std::uint32_t mask, bool inherit) override {
    {
      std::unique_lock lock(mutex_);
      thread_names_.insert(platform::current_thread_name());
      if (path.filename() == hold_name_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
      }
      if (failing_.count(path.filename().string())) return fail("scripted failure for '{}'", path.string());
    }
    return real_->grant(path, sid, mask, inherit);
  }
  Result<void> revoke(fs::path const& path, SidBytes const& sid) override { return real_->revoke(path, sid); }
  std::optional<std::uint32_t> granted(fs::path const& path, SidBytes const& sid) override {
    return real_->granted(path, sid);
  }

  void fail_for(std::string name) {
    std::lock_guard lock(mutex_);
    failing_.insert(std::move(name));
  }
  void hold_at(std::string name) {
    std::lock_guard lock(mutex_);
    hold_name_ = std::move(name);
    open_ = false;
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::set<std::string> thread_names() {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }

 private:
  std::shared_ptr<platform::FolderAcl> real_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> failing_;
  std::string hold_name_;
  bool held_ = false;
  bool open_ = true;
  std::set<std::string> thread_names_;
};

struct RecordedEvents {
  std::mutex mutex;
  std::vector<std::pair<std::string, common::OrderedJson>> events;

  std::vector<std::pair<std::string, common::OrderedJson>> named(std::string const& name) {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, common::OrderedJson>> out;
    for (auto const& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }
};

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acl = std::make_shared<ScriptedAcl>();
    sandbox::set_folder_acl(acl);
    sandbox::set_container_profiles(platform::file_container_profiles(root() / "profiles"));
    sandbox::set_ace_store_path(store_file());
    sandbox::set_sandbox_timings({std::chrono::milliseconds(150), std::chrono::milliseconds(20)});
    auto recorded = events;
    sandbox::set_sandbox_event_sink([recorded](std::string_view name, common::OrderedJson payload) -> Result<void> {
      std::lock_guard lock(recorded->mutex);
      recorded->events.emplace_back(std::string(name), std::move(payload));
      return ok();
    });
  }
  void TearDown() override {
    acl->open();
    sandbox::set_sandbox_event_sink(nullptr);
  }

  fs::path const& root() const { return scratch.path(); }
  fs::path store_file() const { return root() / "config" / "ace_state.json"; }

  // A tree of `files` files directly in the folder and one sub-folder holding `nested` more.
  fs::path make_tree(std::string const& name, int files, int nested) {
    fs::path const dir = root() / name;
    fs::create_directories(dir);
    for (int i = 0; i < files; ++i) write_text(dir / ("f" + std::to_string(i)), "x");
    if (nested > 0) {
      fs::create_directories(dir / "sub");
      for (int i = 0; i < nested; ++i) write_text(dir / "sub" / ("g" + std::to_string(i)), "y");
    }
    return dir;
  }

  static bool wait_done(std::shared_ptr<sandbox::AceTaskProgress> const& task) {
    return task && eventually([&] { return task->done.load(); });
  }
  // Finished records leave the map after the short keeping time.
  static bool wait_gone(std::string const& key) {
    return eventually([&] { return !sandbox::get_progress_entry(key).has_value(); });
  }

  TempFolder scratch;
  std::shared_ptr<ScriptedAcl> acl;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
};

}  // namespace norvel::test
