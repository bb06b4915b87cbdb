// Child processes for the test peers, through Boost.Process (header-only, std::filesystem).
// Children inherit our environment; a peer that needs more gets it through env(1), since this
// release's environment initializer is not header-only.
#pragma once

#ifndef BOOST_PROCESS_USE_STD_FS
#define BOOST_PROCESS_USE_STD_FS 1
#endif
// This Boost release's v2 headers miss these includes when built on std::filesystem.
#include <boost/optional.hpp>
#include <boost/type_traits/remove_pointer.hpp>
#include <type_traits>
#include <boost/process/v2.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace norvel::test::nats {

namespace bpv2 = boost::process::v2;

inline std::filesystem::path find_program(std::string const& name) {
  auto exe = bpv2::environment::find_executable(name);
  if (exe.empty()) throw std::runtime_error(name + " not found on PATH (scripts/setup installs it)");
  return exe;
}

}  // namespace norvel::test::nats
