// Environment switches the store tests share: where the roaming folder is, or that there is none.
#pragma once

#include "support/scoped_env.hpp"

#include <string>

namespace norvel::test {

// Points the roaming folder at a test folder; the configuration folder lies inside it.
inline void use_roaming(ScopedEnv& env, std::string const& folder) { env.set("XDG_CONFIG_HOME", folder); }

// Leaves the system unable to name the roaming folder.
inline void no_roaming(ScopedEnv& env) {
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
}

}  // namespace norvel::test
