// The world a skills test runs in: a temporary install layout, its configuration, a runtime,
// and fakes for the shell, the downloader and the publication.
#pragma once

#include "common/config.hpp"
#include "common/user_manager.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "skills/install.hpp"
#include "skills/services.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvel::test {

namespace fs = std::filesystem;

// Gives a skills test a temporary install and fakes for the services the skills code calls.
// SkillsEnv builds the folders and the configuration, then wire() installs a service bundle whose
// callbacks lead back into the fixture: downloads run through FakeDownloads and the sync callback
// through count_sync(). A Gate named in a download's answer suspends that download until the test
// opens it. FakeHost stores events under its mutex and wakes test threads waiting for them. A test
// that changes exe_, timings_, archive_limits_ or real_downloads_ must call wire() again, because
// the bundle holds what those members were when it was built.
inline void write_file(fs::path const& file, std::string const& bytes) {
  fs::create_directories(file.parent_path());
  // Truncation makes a second write replace the first. The temporary stream closes at the end of
  // the statement, so the bytes are written out before the function returns.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string skill_md(std::string const& name, std::string const& description = "does things") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n";
}

// The shell as the skills see it: every event and window call is recorded.
class FakeHost : public skills::SkillsHost {
 public:
  struct WindowCall {
    std::string label, page, title;
    double width, height;
  };

  void emit_to_all(std::string const& event, common::OrderedJson const& payload) override {
    // Tested before the lock and before recording, so a refused event never shows up in events_
    // and wakes no waiter.
    if (throw_on && throw_on(payload)) throw std::runtime_error("event bus gone");
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload});
    changed_.notify_all();
  }
  Result<bool> open_or_focus_window(std::string const& label, std::string const& page, std::string const& title,
                                    double width, double height) override {
    std::lock_guard lock(mutex_);
    // Recorded whatever window_answer holds, so a test can make the call fail and still see its
    // arguments.
    windows_.push_back({label, page, title, width, height});
    return window_answer;
  }
  // Completes at once, so the limit is noted for the test to check but never waited out.
  boost::asio::awaitable<void> wait_for_window_ready(std::string event, std::uint64_t limit_seconds) override {
    {
      std::lock_guard lock(mutex_);
      ready_waits_.emplace_back(std::move(event), limit_seconds);
    }
    co_return;
  }

  std::vector<common::OrderedJson> progress() const {
    std::lock_guard lock(mutex_);
    std::vector<common::OrderedJson> out;
    for (auto const& [name, payload] : events_)
      if (name == skills::kInstallProgressEvent) out.push_back(payload);
    return out;
  }
  std::vector<WindowCall> windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
  }
  std::vector<std::pair<std::string, std::uint64_t>> ready_waits() const {
    std::lock_guard lock(mutex_);
    return ready_waits_;
  }
  // Waits until `count` installs of the task have sent their final event.
  bool wait_for_final(std::string const& task_id, std::size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t finals = 0;
      // Counts over the whole history: after a first install of a task has finished, waiting for
      // its second one needs a count of 2. A payload without these keys falls back to the defaults
      // and is not counted.
      for (auto const& [name, payload] : events_)
        if (payload.value("task_id", "") == task_id && payload.value("done", false)) ++finals;
      return finals >= count;
    });
  }

  // Waits until the progress events so far satisfy `done`.
  bool wait_until(std::function<bool(std::vector<common::OrderedJson> const&)> const& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::vector<common::OrderedJson> progress;
      for (auto const& [name, payload] : events_)
        if (name == skills::kInstallProgressEvent) progress.push_back(payload);
      // Runs with mutex_ held, so the predicate must work from the vector it is given; calling
      // progress() or windows() from it would lock the same mutex twice.
      return done(progress);
    });
  }

  Result<bool> window_answer = true;
  // An event it holds true for throws instead of being delivered.
  std::function<bool(common::OrderedJson const&)> throw_on;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, common::OrderedJson>> events_;
  std::vector<WindowCall> windows_;
  std::vector<std::pair<std::string, std::uint64_t>> ready_waits_;
};

// Holds coroutines until opened; they wait without blocking a thread.
class Gate {
 public:
  boost::asio::awaitable<void> wait() {
    auto ex = co_await boost::asio::this_coro::executor;
    // The latest possible expiry means the wait ends through open() cancelling the timer, not
    // through time passing.
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      // Checked under the lock open() takes, so a coroutine either sees the gate open or is in the
      // list that open() walks. One that passes an open gate is not counted in waiting_.
      if (open_) co_return;
      timers_.push_back(timer);
      ++waiting_;
      changed_.notify_all();
    }
    // The lock is released before suspending. as_tuple returns the cancellation as a value, where
    // plain use_awaitable would throw it.
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Posted to the timer's own executor because one timer object must not be used from two
    // threads at once; the captured pointer keeps it alive until the handler has run.
    for (auto& t : timers_) boost::asio::post(t->get_executor(), [t] { t->cancel(); });
    timers_.clear();
  }
  bool wait_for_waiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> timers_;
  // Counts arrivals and is not lowered by open(), so wait_for_waiters() still holds after the
  // waiters have left.
  std::size_t waiting_ = 0;
  bool open_ = false;
};

// The downloader stand-in: answers each address from a table, reporting the given chunks.
struct FakeDownloads {
  // The fields are tried in a fixed order: gate, throws, failure, and only then the chunks.
  struct Answer {
    std::vector<std::string> chunks;
    std::optional<std::uint64_t> total;
    std::optional<std::string> failure;
    bool throws = false;   // as an allocation the announced length cannot get
    Gate* gate = nullptr;  // held here before answering
  };
  struct Call {
    std::string url;
    bool with_credential;
  };

  std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::vector<Call> calls;

  void answer_with_zip(std::string const& url, std::string const& zip, std::size_t pieces = 1) {
    Answer a;
    // Rounds the step up past zero so that the loop ends: 10 bytes in 3 pieces give a step of 4
    // and chunks of 4, 4 and 2. Small archives can give fewer chunks than asked (4 bytes in 4
    // pieces give 2), and pieces must not be 0.
    std::size_t const step = zip.size() / pieces + 1;
    for (std::size_t at = 0; at < zip.size(); at += step) a.chunks.push_back(zip.substr(at, step));
    a.total = zip.size();
    std::lock_guard lock(mutex);
    answers[url] = std::move(a);
  }
  std::vector<Call> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }

  skills::DownloadFn fn() {
    // Captures this, so the object must outlive the services holding the function. The lambda is
    // no coroutine itself: it moves its arguments into run(), whose frame then owns them.
    return [this](std::string url, bool with_credential, skills::DownloadProgress progress, fs::path file,
                  bool) -> boost::asio::awaitable<Result<std::uint64_t>> {
      return run(std::move(url), with_credential, std::move(progress), std::move(file));
    };
  }

 private:
  // Writes the chunks to the file the way the shared downloader does: each one before its
  // progress, and no file left after a failure.
  boost::asio::awaitable<Result<std::uint64_t>> run(std::string url, bool with_credential,
                                                    skills::DownloadProgress progress, fs::path file) {
    Answer answer;
    {
      std::lock_guard lock(mutex);
      // Recorded before the lookup, so seen() also shows addresses that have no answer.
      calls.push_back({url, with_credential});
      auto it = answers.find(url);
      if (it == answers.end()) co_return fail("下载失败: HTTP 404 Not Found");
      // Copied so that the lock is gone before the gate can suspend the download, and a later
      // change to the table does not touch it.
      answer = it->second;
    }
    if (answer.gate) co_await answer.gate->wait();
    if (answer.throws) throw std::bad_alloc();
    if (answer.failure) co_return fail(*answer.failure);
    // symlink_status does not follow links, so even a dangling link counts as an existing file.
    if (fs::exists(fs::symlink_status(file))) co_return fail("下载失败: 无法创建文件 {}: File exists", file.string());
    std::ofstream out(file, std::ios::binary);
    std::uint64_t written = 0;
    for (auto const& chunk : answer.chunks) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // Puts the bytes in the file before progress reports them, so a callback that looks at the
      // file finds at least that many.
      out.flush();
      written += chunk.size();
      progress(written, answer.total);
    }
    co_return written;
  }
};

// A temporary install: the executable at <tmp>/app/norvel-desktop with its skills folder beside
// it, app_config.json pointing at `api_base`, nobody signed in.
class SkillsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the configuration is saved and the user record cleared, so whatever is located
    // through XDG_CONFIG_HOME stays in the temporary folder.
    env_.set("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
    exe_ = tmp_.path() / "app" / "norvel-desktop";
    skills_dir_ = exe_.parent_path() / "skills";
    fs::create_directories(skills_dir_);
    set_api_base("http://127.0.0.1:9/");
    runtime::block_on(rt_, common::clear_user_record());
    wire();
  }
  // The installed callbacks point into this fixture, so they are replaced before its members are
  // destroyed.
  void TearDown() override { skills::set_skills_services({}); }

  void wire() {
    skills::SkillsServices services;
    fs::path const exe = exe_;
    services.current_exe = [exe] { return Result<fs::path>(exe); };
    if (!real_downloads_) services.download_with_progress = downloads_.fn();
    services.sync_instances = [this]() -> boost::asio::awaitable<void> { return count_sync(); };
    services.timings = timings_;
    services.archive_limits = archive_limits_;
    skills::set_skills_services(std::move(services));
  }

  void set_api_base(std::string const& base) {
    // Starts from a default AppConfig, so saving resets every other setting too.
    common::AppConfig config;
    config.api_base_url = base;
    ASSERT_TRUE(common::save_app_config(config));
  }
  void sign_in(std::string token) {
    common::UserInfo user;
    user.user_id = "u1";
    user.token = std::move(token);
    runtime::block_on(rt_, common::set_user_record(user));
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(rt_, std::move(work));
  }

  boost::asio::awaitable<void> count_sync() {
    // Raised before the throw, so a failed sync counts as well.
    ++syncs_;
    if (sync_throws_) throw std::runtime_error("publication failed");
    co_return;
  }

  TempFolder tmp_;
  ScopedEnv env_;
  fs::path exe_;
  fs::path skills_dir_;
  skills::SkillsTimings timings_{.first_update_delay = std::chrono::seconds(30),
                                 .update_period = std::chrono::hours(6),
                                 .update_check_timeout = std::chrono::milliseconds(2000),
                                 .upload_timeout = std::chrono::milliseconds(5000),
                                 .window_ready_seconds = 8,
                                 .remove_retry_delay_ms = 20,
                                 .remove_retries = 3};
  extraction::Limits archive_limits_ = zip::skill_archive_limits;
  FakeDownloads downloads_;
  bool real_downloads_ = false;  // the shared downloader instead of downloads_
  std::atomic<int> syncs_{0};
  std::atomic<bool> sync_throws_{false};
  // Declared last and so destroyed first, while the downloads and counters its coroutines may use
  // still exist.
  runtime::Runtime rt_;
};

}  // namespace norvel::test
