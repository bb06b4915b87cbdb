/*
 * Checks how a session's environment is put together from several sources, each replaced by a
 * lambda in a Neighbours value, while the system PATH is changed in the process itself. Later
 * sources overwrite earlier ones: the composed PATH and the uv variables come first, then the
 * skill variables, then the caller's own. Log lines are checked too, so a LogCapture has to exist
 * before the call whose lines it should hold.
 */
#include "ht_integration/pty_backend/pty_session.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace norvel::terminal {
namespace {

// Sets or clears PATH for one test and puts the old value back.
class PathOverride {
 public:
  // No value removes PATH, which differs from setting it to an empty string. The old value is
  // copied before the change because setenv may invalidate the pointer from getenv. The
  // environment belongs to the whole process, so no other thread may use it meanwhile.
  explicit PathOverride(std::optional<std::string> value) {
    if (char const* old = std::getenv("PATH")) old_ = old;
    if (value)
      ::setenv("PATH", value->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  ~PathOverride() {
    if (old_)
      ::setenv("PATH", old_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

// Without a config folder no NORVEL_CONFIG_DIR is added. The first test shows that the remaining
// defaults add nothing either, so each test sees just the sources it sets.
Neighbours bare() {
  Neighbours n = default_neighbours();
  n.config_dir = [] { return std::optional<std::filesystem::path>(); };
  return n;
}

// The process's own PATH is not overridden here: without runtime folders it is not copied into the
// map.
TEST(SessionEnv, NothingToInjectGivesAnEmptyMap) {
  test::LogCapture log;
  EXPECT_TRUE(compose_session_env(PtySessionConfig{}, bare()).empty());
  EXPECT_TRUE(log.contains("[PTY_DIAG] 无 runtime PATH 需要注入"));
  EXPECT_TRUE(log.contains("[PTY_DIAG] skills env.json: 无额外环境变量"));
}

TEST(SessionEnv, RuntimeFoldersGoFirstOnPath) {
  test::LogCapture log;
  PathOverride unset(std::nullopt);
  auto n = bare();
  n.runtime_path_entries = [] { return std::vector<std::filesystem::path>{"/opt/rt/node", "/opt/rt/py"}; };
  auto env = compose_session_env(PtySessionConfig{}, n);
  EXPECT_EQ(env.at("PATH"), "/opt/rt/node:/opt/rt/py:") << "an unset system PATH leaves the separator at the end";
  // The folders take 12 and 10 bytes and each is followed by a separator: 12 + 1 + 10 + 1 = 24. A
  // missing folder is only warned about and stays on PATH.
  EXPECT_TRUE(log.contains("[PTY_DIAG] PATH 注入: runtime条目数=2, 系统PATH长度=0, 合并后总长度=24"));
  EXPECT_TRUE(log.contains("[PTY_DIAG] ⚠ runtime 路径不存在: \"/opt/rt/node\""));

  // Nested in the first override: destroyed first, it puts back the unset state, and then the
  // outer one restores the original value.
  PathOverride set("/usr/bin:/bin");
  EXPECT_EQ(compose_session_env(PtySessionConfig{}, n).at("PATH"), "/opt/rt/node:/opt/rt/py:/usr/bin:/bin");
}

TEST(SessionEnv, AVeryLongPathIsWarnedAboutOnlyAboveTheLimit) {
  PathOverride unset(std::nullopt);
  // One folder and its separator, with no system PATH after it: 30000 and 30001 bytes.
  for (auto [length, warned] : {std::pair<std::size_t, bool>{29999, false}, {30000, true}}) {
    test::LogCapture log;
    auto n = bare();
    // The slash counts towards the length, hence one letter fewer.
    std::string const folder = "/" + std::string(length - 1, 'p');
    n.runtime_path_entries = [folder] { return std::vector<std::filesystem::path>{folder}; };
    auto env = compose_session_env(PtySessionConfig{}, n);
    EXPECT_EQ(env.at("PATH").size(), length + 1);
    EXPECT_EQ(log.contains("⚠ 警告：接近或超过 Win32 32767 字符上限！"), warned) << length;
  }
}

TEST(SessionEnv, LaterSourcesWin) {
  test::LogCapture log;
  auto n = bare();
  n.config_dir = [] { return std::optional<std::filesystem::path>("/cfg"); };
  n.uv_python_dir = []() -> Result<std::filesystem::path> { return std::filesystem::path("/rt/uv-python"); };
  n.runtimes_dir = []() -> Result<std::filesystem::path> { return std::filesystem::path("/rt"); };
  n.runtime_path_entries = [] { return std::vector<std::filesystem::path>{"/rt/bin"}; };
  // The keys overlap on purpose: UV_LINK_MODE with the uv variables, SKILL_KEY with the caller's.
  // The logged count of 3 is of this map, before the caller replaces SKILL_KEY.
  n.load_skills_env = [] {
    return std::map<std::string, std::string>{{"UV_LINK_MODE", "hardlink"}, {"SKILL_KEY", "from-skill"},
                                              {"SECRET_TOKEN", "never-logged"}};
  };
  PtySessionConfig config;
  config.env = {{"SKILL_KEY", "from-caller"}, {"PATH", "/caller/bin"}};
  auto env = compose_session_env(config, n);
  EXPECT_EQ(env.at("PATH"), "/caller/bin") << "a caller's PATH replaces the composed one";
  EXPECT_EQ(env.at("UV_PYTHON_INSTALL_DIR"), "/rt/uv-python");
  EXPECT_EQ(env.at("UV_PYTHON_PREFERENCE"), "managed");
  EXPECT_EQ(env.at("UV_LINK_MODE"), "hardlink") << "a skill variable replaces a uv one";
  EXPECT_EQ(env.at("UV_CACHE_DIR"), "/rt/uv-cache");
  EXPECT_EQ(env.at("UV_TOOL_DIR"), "/rt/uv-tools");
  EXPECT_EQ(env.at("NORVEL_CONFIG_DIR"), "/cfg");
  EXPECT_EQ(env.at("SKILL_KEY"), "from-caller");
  EXPECT_TRUE(log.contains("[PTY_DIAG] skills env.json: 注入 3 个环境变量: ["));
  EXPECT_FALSE(log.contains("never-logged")) << "values are never logged";
}

TEST(SessionEnv, UvVariablesNeedTheirFolders) {
  auto n = bare();
  n.uv_python_dir = []() -> Result<std::filesystem::path> { return std::filesystem::path("/rt/uv-python"); };
  // The install folder comes from uv_python_dir alone and the cache folder from runtimes_dir, so
  // one can be there without the other.
  auto env = compose_session_env(PtySessionConfig{}, n);
  EXPECT_EQ(env.count("UV_PYTHON_INSTALL_DIR"), 1u);
  EXPECT_EQ(env.count("UV_CACHE_DIR"), 0u) << "no runtimes folder, no cache folder";
}

}  // namespace
}  // namespace norvel::terminal
