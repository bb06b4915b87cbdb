// One run of norvel-desktop with a home folder of its own (or one shared with other runs); its
// standard output and error are collected line by line.
#pragma once

#include <boost/process.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "support/paths.hpp"

namespace norvel::test {

namespace fs = std::filesystem;

inline fs::path fresh_dir() {
  std::random_device rd;
  auto dir = fs::temp_directory_path() / ("norvel-shell-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

inline std::string read_text(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct ProgramOptions {
  std::map<std::string, std::string> env;
  std::vector<std::string> args = {"--headless", "--test-bridge"};
  // A home shared with other runs (they then share the single-instance socket); the caller
  // removes it. Without one the run gets a fresh home that goes with it.
  std::optional<fs::path> home;
  // The program to run; the built one unless given (a copy in a folder of its own, say).
  std::optional<fs::path> executable;
};

class Program {
 public:
  explicit Program(std::map<std::string, std::string> extra_env = {}) : Program(with_env(std::move(extra_env))) {}
  explicit Program(ProgramOptions options) : owns_home_(!options.home), home_(options.home.value_or(fresh_dir())) {
    namespace bp = boost::process;
    auto env = boost::this_process::environment();
    env["HOME"] = home_.string();
    env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    env["XDG_DATA_HOME"] = (home_ / "data").string();
    // Runs are separate instances unless they share a home: the single-instance socket lives in
    // the home's runtime folder.
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    env["XDG_RUNTIME_DIR"] = (home_ / "run").string();
    for (auto const& [k, v] : options.env) env[k] = v;
    auto const exe = options.executable.value_or(norvel::test::binary_dir() / "norvel-desktop");
    child_ = bp::child(exe.string(), bp::args(options.args), env,
                       bp::std_out > out_, bp::std_err > err_);
    readers_.emplace_back([this] { collect(out_, out_lines_); });
    readers_.emplace_back([this] { collect(err_, err_lines_); });
  }
  ~Program() {
    if (child_.running()) child_.terminate();
    for (auto& t : readers_) t.join();
    std::error_code ec;
    if (owns_home_) fs::remove_all(home_, ec);
  }
  Program(Program const&) = delete;
  Program& operator=(Program const&) = delete;

  fs::path const& home() const { return home_; }
  int pid() const { return child_.id(); }

  // How long one step of the program (its start, a line, its end) may take. A sanitized program on
  // a crowded two-core machine has needed over 20 s to start; every wait ends as soon as its
  // condition holds, so only a broken run waits this long.
  static constexpr std::chrono::seconds step_limit{90};

  // The first stdout line that contains `needle`, waiting at most step_limit.
  std::optional<std::string> wait_out(std::string const& needle) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, step_limit, [&] {
      for (auto const& l : out_lines_) {
        if (l.find(needle) != std::string::npos) return found.emplace(l), true;
      }
      return done_ == 2;
    });
    return found;
  }

  // The port of the program's test bridge, from its start-up line; 0 when that never came.
  unsigned short bridge_port() {
    std::string const prefix = "[TestBridge] listening on http://127.0.0.1:";
    auto line = wait_out(prefix);
    if (!line) return 0;
    return static_cast<unsigned short>(std::stoi(line->substr(line->find(prefix) + prefix.size())));
  }

  int wait_exit(std::chrono::seconds limit = step_limit) {
    if (!child_.wait_for(limit)) {
      child_.terminate();
      // The log's end tells which part of the program's end did not finish.
      auto log = log_text();
      ADD_FAILURE() << "the program did not end; its log ends with:\n"
                    << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, step_limit, [&] { return done_ == 2; });
    lock.unlock();
    // An end cut short by the program's own watchdog still exits with its code; the log says
    // which part never finished.
    auto const log = log_text();
    if (auto at = log.find("the program's end did not finish"); at != std::string::npos)
      ADD_FAILURE() << "the program's end did not finish: " << log.substr(at, log.find('\n', at) - at);
    return child_.exit_code();
  }

  // Ends the process at once (SIGKILL), as a crash would, and reaps it.
  void kill() {
    child_.terminate();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, step_limit, [&] { return done_ == 2; });
  }

  std::vector<std::string> out_lines() {
    std::lock_guard lock(mu_);
    return out_lines_;
  }
  std::string err_text() {
    std::lock_guard lock(mu_);
    std::string all;
    for (auto const& l : err_lines_) all += l + "\n";
    return all;
  }

  // What each of the program's threads is doing now (its name, the kernel's wait channel and,
  // where this process may read it, its kernel stack): for a program that stopped moving.
  std::string threads_text() const {
    std::string out;
    std::error_code ec;
    for (auto const& task : fs::directory_iterator(fs::path("/proc") / std::to_string(child_.id()) / "task", ec)) {
      auto first_line = [&](char const* name) {
        std::string text = read_text(task.path() / name);
        return text.substr(0, text.find('\n'));
      };
      out += task.path().filename().string() + " " + first_line("comm") + " " + first_line("wchan") + "\n";
      out += read_text(task.path() / "stack");
    }
    return out;
  }

  // The text of the day's log file in the home, or empty.
  std::string log_text() const {
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(home_ / "NorvelDesktop" / "logs", ec)) return read_text(e.path());
    return {};
  }
  // A sanitized program starting its first web process on a loaded machine was seen to need well
  // over 20 s before its first page loaded; a wait for it ends as soon as the line is there.
  static constexpr std::chrono::seconds first_page_limit{90};

  // Waits until the log holds `needle`, at most `limit`.
  bool wait_log(std::string const& needle, std::chrono::seconds limit = step_limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (log_text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls a file another process writes
    }
    return true;
  }

 private:
  static ProgramOptions with_env(std::map<std::string, std::string> env) {
    ProgramOptions o;
    o.env = std::move(env);
    return o;
  }
  void collect(boost::process::ipstream& in, std::vector<std::string>& into) {
    std::string line;
    while (std::getline(in, line)) {
      std::lock_guard lock(mu_);
      into.push_back(line);
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
  }

  bool owns_home_;
  fs::path home_;
  boost::process::ipstream out_, err_;
  boost::process::child child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_lines_, err_lines_;
  int done_ = 0;
  std::vector<std::thread> readers_;
};

}  // namespace norvel::test
