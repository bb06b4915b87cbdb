// Terminal sessions driven through the tool bodies against real shells: the manager, the calls
// and the waits the end-to-end tests share.
#pragma once

#include "ht_integration/terminal_tools.hpp"
#include "support/log_capture.hpp"
#include "unit/terminal/support/manager_fixture.hpp"
#include "unit/terminal/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace norvel::terminal::e2e {

using nlohmann::json;

inline std::string session_id_of(std::string const& reply) {
  static std::regex const id("会话ID: ([0-9a-f-]{36})");
  std::smatch m;
  return std::regex_search(reply, m, id) ? m[1].str() : std::string();
}

inline TerminalTiming short_waits() {
  TerminalTiming t;
  t.command_wait = std::chrono::seconds(2);
  t.input_settle = std::chrono::milliseconds(500);
  t.input_wait = std::chrono::seconds(10);
  t.watch_tick = std::chrono::milliseconds(200);
  return t;
}

class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(TerminalTiming timing = short_waits(),
                       std::function<void(ManagerOptions&)> tweak = {})
      : f_(test::ManagerFixture::Setup{&runtime::system_clock(), timing, std::move(tweak)}) {}
  std::string exec(json args) {
    auto r = ht_execute_command_execute(f_.manager(), args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::string reply = r ? *r : "";
    if (auto id = session_id_of(reply); !id.empty()) f_.track(id);
    return reply;
  }
  std::string view(std::string const& id) {
    auto r = ht_view_output_execute(f_.manager(), {{"ht_session_id", id}});
    return r ? *r : r.error().message;
  }
  std::string work_dir() const { return dir_.path().string(); }

  // Declared first so that it outlives the sessions' threads.
  test::LogCapture log_;
  test::TempFolder dir_;
  test::ManagerFixture f_;
};

// Commands that finish, waited for long enough that a loaded machine cannot make them outlive
// the wait.
class PatientSessionTest : public SessionTest {
 protected:
  PatientSessionTest() : SessionTest(patient()) {}
  static TerminalTiming patient() {
    auto t = short_waits();
    t.command_wait = std::chrono::seconds(30);
    return t;
  }

  // The forms the typed command takes: short, too long to be one program argument, and with a
  // BASH_ENV that a shell of its own would read (whose file says `bash_env_text`). A case puts its
  // filler before the command and its BASH_ENV into the request.
  struct TypedForm {
    std::string name;
    std::string filler;
    std::optional<std::string> bash_env;
    bool last_in_place;  // the command's own shell runs its last command in place
    void apply(RunRequest& request, std::string const& command) const {
      request.command = filler + command;
      if (bash_env) request.env = std::map<std::string, std::string>{{"BASH_ENV", *bash_env}};
    }
  };
  std::vector<TypedForm> typed_forms(std::string const& bash_env_text = "true\n") {
    auto const bash_env = dir_.path() / "bash_env";
    test::write_file(bash_env, bash_env_text);
    return {
        {"short", "", std::nullopt, true},
        {"longer than an argument", ": " + std::string(40000, 'x') + "; ", std::nullopt, false},
        {"with BASH_ENV", "", bash_env.string(), false},
    };
  }
};

}  // namespace norvel::terminal::e2e
