// Launch lines as the log shows them: the values of secrets a server is started with are masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvel::mcp {

inline constexpr std::string_view redacted_value = "<redacted>";

// Whether an option or variable name names a secret: a word of the key, token, secret, password
// or credential families ("--api-key", "ACCESS_KEY", "authToken", "--client.secret", "-p",
// "--pwd", "Authorization"), whatever the case and the separators.
bool names_secret_option(std::string_view name);

// Masks what a text may carry without a name before it: the user-info and the query and fragment
// values of every URL in it, and values of well-known key formats ("sk-…", "ghp_…", JWTs).
std::string redacted_text(std::string_view text);

// The arguments as the log shows them. Besides what redacted_text masks: the value of a
// secret-named option, given after "=" or ":" or as the next argument ("--token v"); the value of
// every header ("--header=Authorization: Bearer v", "-H" "X-Api-Key: v"); a lone "Name: value"
// argument whose name names a secret.
std::vector<std::string> redacted_args(std::vector<std::string> const& args);

}  // namespace norvel::mcp
