// This process's resident memory and its peak, as the kernel counts them; a peak can be started
// afresh, so a test measures only what it did itself. Each test case runs in a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace norvel::test {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// A "Vm…" line of /proc/self/status, in bytes.
inline std::uint64_t status_bytes(std::string const& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  ADD_FAILURE() << key << " not in /proc/self/status";
  return 0;
}

// Starts a new peak at the present resident size; gives that size.
inline std::uint64_t restart_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmRSS");
}

// The peak since the last restart_peak.
inline std::uint64_t peak_bytes() { return status_bytes("VmHWM"); }

}  // namespace norvel::test
