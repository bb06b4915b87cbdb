// Sets or clears environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvel::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(ScopedEnv const&) = delete;
  ScopedEnv& operator=(ScopedEnv const&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  ScopedEnv& set(std::string const& name, std::optional<std::string> value) {
    char const* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
  }

 private:
  static void apply(std::string const& name, std::optional<std::string> const& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points the roaming folder at a test folder; the configuration folder lies inside it.
inline void use_roaming(ScopedEnv& env, std::string const& folder) { env.set("XDG_CONFIG_HOME", folder); }

// Leaves the system unable to name the roaming folder.
inline void no_roaming(ScopedEnv& env) {
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
}

}  // namespace norvel::test
