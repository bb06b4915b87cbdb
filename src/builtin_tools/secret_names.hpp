// Whether a name (an argument member, an option, an environment variable) names a secret.
#pragma once

#include <string_view>

namespace norvel::tools {

// One rule for every record and log line: a word "password", "passwd", "token", "secret" or
// "apikey"/"api key", whatever the case and the separators ("authToken", "NATS_SECRET",
// "--api-key").
bool names_secret(std::string_view name);

}  // namespace norvel::tools
