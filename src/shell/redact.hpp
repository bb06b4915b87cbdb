// Log forms of links and argument lists: userinfo, query and fragment are cut.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvel::shell {

// "https://user:pw@host/p?token=1#x" becomes "https://host/p". Text that is not a URL loses
// everything from its first "?" or "#".
std::string redact_url(std::string_view text);

// Each argument that is a link is cut as redact_url does; other arguments are kept.
std::vector<std::string> redact_args(std::vector<std::string> const& args);

}  // namespace norvel::shell
