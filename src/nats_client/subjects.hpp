// The user's subjects, all built from the NATS secret, and the check a secret must pass first.
#pragma once

#include <string>
#include <string_view>

namespace norvel::cloud {

// A secret names subjects, so it must be exactly one subject token: not empty, and without ".",
// "*", ">", white space or control characters. Anything else would subscribe to, or publish on,
// subjects other than the user's own.
bool is_valid_nats_secret(std::string_view secret);

std::string rpc_subject(std::string_view secret);           // user.{}.*
std::string force_logout_subject(std::string_view secret);  // user.{}.force_logout
std::string sync_instances_subject(std::string_view secret);  // user.{}.sync_instances

}  // namespace norvel::cloud
