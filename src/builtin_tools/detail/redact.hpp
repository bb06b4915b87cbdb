// Copies of call arguments fit for the records: secrets left out or masked, at any depth.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace norvel::tools::detail {

// True for member names that name a secret: a word "password", "passwd", "token", "secret" or
// "apikey"/"api key", whatever the case and the separators ("authToken", "NATS_SECRET").
bool key_names_secret(std::string_view key);

// `_SYS_AUTH_TOKEN` members are left out; other secret-named members, and for `mask_input`
// every `input` member (text typed into a terminal), keep their key with a masked value.
nlohmann::json redacted_copy(nlohmann::json const& value, bool mask_input);

}  // namespace norvel::tools::detail
