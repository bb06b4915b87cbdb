// The event the pages follow an installation by, and its payload.
#pragma once

#include "common/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvel::runtimes {

inline constexpr std::string_view install_progress_event = "runtime-install-progress";

struct RuntimeInstallProgress {
  std::string name;          // "uv", "node" or "python"
  std::string display_name;  // "uv", "Node.js" or "Python"
  std::string stage;         // pending, ready, downloading, extracting, done, error
  uint32_t percent = 0;
  std::optional<std::string> error;  // written as null when absent
  uint64_t current = 0;              // this runtime's step; 0 in the records sent before a run
  uint64_t total = 0;                // steps of the run: the runtimes to install + 1 for Python

  bool operator==(RuntimeInstallProgress const&) const = default;
};

void to_json(common::OrderedJson& j, RuntimeInstallProgress const& p);

}  // namespace norvel::runtimes
