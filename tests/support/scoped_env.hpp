// Sets or clears environment variables for one test and puts the previous values back afterwards.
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

  // nullopt clears the variable.
  ScopedEnv& set(std::string const& name, std::optional<std::string> value) {
    char const* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
  }
  ScopedEnv& clear(std::string const& name) { return set(name, std::nullopt); }

 private:
  static void apply(std::string const& name, std::optional<std::string> const& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace norvel::test
