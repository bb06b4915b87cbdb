// The signed-in user's record, as the pages receive it.
#pragma once

#include "common/json_writer.hpp"

#include <optional>
#include <string>

namespace norvel::common {

struct UserInfo {
  std::string user_id;
  std::optional<std::string> username;
  std::optional<std::string> token;
  std::optional<std::string> email;
  std::optional<std::string> nats_secret;

  bool operator==(UserInfo const&) const = default;
};

void to_json(OrderedJson& j, UserInfo const& v);

}  // namespace norvel::common
