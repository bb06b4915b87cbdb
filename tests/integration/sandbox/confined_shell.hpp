// Shared set-up of the confined-shell tests: folders a shell can and cannot see, a reader of
// its terminal, variables and sockets of the client around it, and a shell run to its end.
#pragma once

#include "unit/sandbox/sandbox_fixture.hpp"

#include "common/client_state.hpp"
#include "platform/confined_pty.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_socket.hpp"
#include "sandbox/commands.hpp"
#include "sandbox/grants.hpp"
#include "sandbox/launch.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace norvel::test {

// A fresh folder outside the system's temporary folder, which a confined shell sees (read-only,
// and refused by its rules) instead of having a /tmp of its own in its place.
class VisibleFolder {
 public:
  VisibleFolder() : path_(fs::path("/var/tmp") / ("norvel-visible-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~VisibleFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path const& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads a shell's terminal on a thread of its own.
class TerminalReader {
 public:
  explicit TerminalReader(std::unique_ptr<platform::ByteReader> reader)
      : thread_([this, r = std::move(reader)] {
          char buffer[4096];
          for (;;) {
            auto n = r->read(buffer, sizeof buffer);
            if (!n || *n == 0) break;
            std::lock_guard lock(mutex_);
            text_.append(buffer, *n);
          }
          ended_ = true;
        }) {}
  ~TerminalReader() { thread_.join(); }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool wait_for(std::string const& needle) {
    return eventually([&] { return text().find(needle) != std::string::npos; }, std::chrono::seconds(20));
  }
  bool ended() const { return ended_; }

 private:
  std::mutex mutex_;
  std::string text_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

class ConfinedShellTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (platform::confinement_abi() < platform::kRequiredConfinementAbi)
      GTEST_SKIP() << "this kernel's Landlock cannot confine a shell";
    sockets = platform::temp_dir() / ("nsb-" + std::to_string(std::random_device{}()));
    fs::create_directories(sockets);
    fs::permissions(sockets, fs::perms::owner_all, fs::perm_options::replace);
    sandbox::ProxyOptions options;
    options.socket_dir = sockets;
    sandbox::set_proxy_options(options);
    use_services(std::nullopt, "tok-123");
  }
  void TearDown() override {
    sandbox::set_proxy_options({});
    sandbox::set_launch_services({});
    common::set_client_state_source({});
    std::error_code ec;
    fs::remove_all(sockets, ec);
    SandboxTest::TearDown();
  }

  // No runtimes; the client's configuration folder and token as given, its data below
  // `data` (root()/data unless given), its read-only state as given.
  void use_services(std::optional<fs::path> config, std::optional<std::string> token,
                    std::vector<fs::path> read_only = {}, std::optional<fs::path> data = std::nullopt) {
    fs::path const local = data.value_or(root() / "data");
    sandbox::set_launch_services({[]() -> Result<fs::path> { return fail("no runtimes here"); },
                                  [] { return std::vector<fs::path>{}; },
                                  []() -> Result<fs::path> { return fail("no runtimes here"); },
                                  [config] { return config; },
                                  [] { return std::map<std::string, std::string>{}; },
                                  [token] { return token; },
                                  {},
                                  [local]() -> std::optional<fs::path> { return local; }});
    use_state([config, local, read_only] {
      common::ClientState state;
      if (config) state.push_back({*config, common::StateItem::View::Hidden});
      state.push_back({local / "norvel_desktop_cn", common::StateItem::View::Hidden});
      for (auto const& r : read_only) state.push_back({r, common::StateItem::View::ReadOnly});
      return state;
    });
  }
  void use_state(std::function<common::ClientState()> state) { common::set_client_state_source(std::move(state)); }

  // Grants the work folder to its profile and waits until the grant is on disk.
  void grant_work_folder(fs::path const& work) {
    auto setup = sandbox::commands::setup_workdir_ace(work.string());
    ASSERT_TRUE(setup) << setup.error().message;
    ASSERT_TRUE(eventually([&] {
      auto p = sandbox::get_progress_entry(sandbox::normalize_dir_key(work));
      return p && p->done;
    }));
  }

  // Starts the shell, types the lines, and waits for the shell to end.
  std::string run_shell(sandbox::SandboxSpawnRequest request, std::vector<std::string> const& lines) {
    auto session = sandbox::spawn_in_appcontainer(std::move(request), "true");
    EXPECT_TRUE(session) << (session ? "" : session.error().message);
    if (!session) return {};
    std::thread keeper([guard = session->guard] { guard->run_guard(); });
    std::string out;
    {
      TerminalReader reader(std::move(session->reader));
      for (auto const& line : lines) EXPECT_TRUE(session->writer->write_all(line + "\n"));
      EXPECT_TRUE(session->writer->write_all("exit\n"));
      keeper.join();
      EXPECT_TRUE(eventually([&] { return reader.ended(); }));
      out = reader.text();
    }
    return out;
  }

  fs::path sockets;
};

// Environment variables set for one test and put back afterwards.
class ScopedVariables {
 public:
  explicit ScopedVariables(std::map<std::string, std::string> const& values) {
    for (auto const& [name, value] : values) {
      char const* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedVariables() {
    for (auto const& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Listens on a pathname socket until the end of the scope.
class PathSocket {
 public:
  explicit PathSocket(fs::path const& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string const text = path.string();
    std::copy(text.begin(), text.end(), addr.sun_path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << text;
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~PathSocket() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace norvel::test
