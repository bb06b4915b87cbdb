/*
 * Writes the user record as one JSON object, assigning all five keys even when an optional field
 * is empty.
 */
#include "common/records/user_info.hpp"

namespace norvel::common {

void to_json(OrderedJson& j, UserInfo const& v) {
  j = OrderedJson::object();
  j["user_id"] = v.user_id;
  j["username"] = optional_json(v.username);
  j["token"] = optional_json(v.token);
  j["email"] = optional_json(v.email);
  j["nats_secret"] = optional_json(v.nats_secret);
}

}  // namespace norvel::common
