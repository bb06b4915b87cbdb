/*
 * Screens a NATS secret and formats it into subjects; the formatting functions insert what they
 * are given unchecked.
 */
#include "nats_client/subjects.hpp"

#include <fmt/format.h>

namespace norvel::cloud {

bool is_valid_nats_secret(std::string_view secret) {
  if (secret.empty()) return false;
  // Read as signed, bytes from 0x80 up would be negative and fail the 0x20 test.
  for (unsigned char const c : secret) {
    if (c <= 0x20 || c == 0x7f || c == '.' || c == '*' || c == '>') return false;
  }
  return true;
}

std::string rpc_subject(std::string_view secret) { return fmt::format("user.{}.*", secret); }

std::string force_logout_subject(std::string_view secret) {
  return fmt::format("user.{}.force_logout", secret);
}

std::string sync_instances_subject(std::string_view secret) {
  return fmt::format("user.{}.sync_instances", secret);
}

}  // namespace norvel::cloud
