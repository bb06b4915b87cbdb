// What log lines may show of texts that can carry the user's secret: subjects, server errors, addresses.
#pragma once

#include <string>
#include <string_view>

namespace norvel::nats {

// The one mask for every logged text of the link. The user's subjects are "user.<secret>.…", so
// the token after each "user." that starts a subject becomes "***"; the server quotes subjects in
// its errors ("Permissions Violation for Publish to \"user.…\""), which is why this works on free
// text and not only on a bare subject. In every "scheme://" address the userinfo becomes "***@"
// and the query and fragment are cut, since either may carry a credential.
std::string mask_secrets(std::string_view text);

}  // namespace norvel::nats
