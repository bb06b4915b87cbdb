// Child processes for the test peers, through Boost.Process (header-only, std::filesystem).
#pragma once

#ifndef BOOST_PROCESS_USE_STD_FS
#define BOOST_PROCESS_USE_STD_FS 1
#endif
// This Boost release's v2 headers miss these includes when built on std::filesystem.
#include <boost/optional.hpp>
#include <boost/type_traits/remove_pointer.hpp>
#include <type_traits>
#include <boost/process/v2.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvel::test::nats {

namespace bpv2 = boost::process::v2;

inline std::filesystem::path find_program(std::string const& name) {
  auto exe = bpv2::environment::find_executable(name);
  if (exe.empty()) throw std::runtime_error(name + " not found on PATH (scripts/setup installs it)");
  return exe;
}

// The little a peer needs from our environment, plus `extra` ("NAME=value").
inline std::vector<std::string> child_environment(std::vector<std::string> extra = {}) {
  for (char const* name : {"PATH", "HOME", "TMPDIR", "LANG"})
    if (char const* v = std::getenv(name)) extra.push_back(std::string(name) + "=" + v);
  return extra;
}

}  // namespace norvel::test::nats
