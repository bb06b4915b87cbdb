// The two pending deep-link slots the shell manages from start-up: at most one record each.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace norvel::shell {

struct PendingRunFlow {
  std::string flow_id;
  std::string prompt;
  bool autosend = false;
  std::uint64_t ts = 0;  // milliseconds since the Unix epoch
};

struct PendingInstallTemplate {
  std::string template_id;
  std::uint64_t ts = 0;
};

struct PendingRunFlowState {
  std::mutex mu;
  std::optional<PendingRunFlow> pending;
};

struct PendingInstallTemplateState {
  std::mutex mu;
  std::optional<PendingInstallTemplate> pending;
};

}  // namespace norvel::shell
