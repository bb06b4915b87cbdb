// One request line of the sandbox network proxy: which diagnostic, with which arguments, turned
// into the argument vector of the program this system has for it.
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace norvel::sandbox {

struct ProxyCommand {
  std::string word;  // "ping", "tracert" or "pathping", as the client named it, lower-cased
  std::vector<std::string> args;  // for the system's program
};

// The end marker that closes every reply.
inline constexpr std::string_view kProxyEnd = "__END__\n";

// The command, or the complete reply that refuses it (it begins with "ERROR: " and ends with
// the end marker). The desktop's options are mapped to the system program's: ping -n/-t/-w/-l/-i,
// tracert -d/-h/-w, pathping -n/-h, and -4/-6 for all three; exactly one host name or address.
Result<ProxyCommand> parse_proxy_request(std::string_view request);

}  // namespace norvel::sandbox
