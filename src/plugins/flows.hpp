// The signed-in user's flows on the platform, as the plugins page offers them for a monitor.
#pragma once

#include "common/config.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvel::plugins {

struct FlowInfo {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string flow_type = "workflow";

  bool operator==(FlowInfo const&) const = default;
};

void to_json(common::OrderedJson& j, FlowInfo const& v);

// GET "{api_base_url}/flow-api/flows" with the user's bearer token when there is one; no
// redirect followed, no time limit, nothing cached. Elements that are not objects with both
// "id" and "name" are dropped. Errors are the page's plain texts.
boost::asio::awaitable<Result<std::vector<FlowInfo>>> fetch_available_flows(
    std::function<common::AppConfig()> load_config);
boost::asio::awaitable<Result<std::vector<FlowInfo>>> fetch_available_flows();

}  // namespace norvel::plugins
