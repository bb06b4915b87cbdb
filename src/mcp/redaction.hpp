// Launch lines as the log shows them: whatever may be a secret a server is started with is masked.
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

// Masks what a text may carry without a name before it: the user-info ("user:pw@host" without a
// scheme too), the path segments and the query and fragment values of every URL in it, the value
// after a secret name ("password=v", "token: v"), values of well-known key formats ("sk-…",
// "ghp_…", JWTs) and long runs that look generated (letters and digits mixed, near random).
std::string redacted_text(std::string_view text);

// The arguments as the log shows them, masked by shape rather than by name: the value of every
// flag, after "=", glued to a short one ("-pSECRET") or as the next argument, dash or not
// ("--api-key -SECRET"), with the credential after a scheme word ("Bearer", "Basic"); every
// header's value ("-H" "X-Api-Key: v"); the value of a lone "NAME=value"; and whatever
// redacted_text masks. A few flags known to take no value (-y, --stdio, ...) leave the next
// argument its own, and a few whose value names what runs (-m, --from, ...) show it.
std::vector<std::string> redacted_args(std::vector<std::string> const& args);

}  // namespace norvel::mcp
