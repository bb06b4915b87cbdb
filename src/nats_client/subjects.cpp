#include "nats_client/subjects.hpp"

#include <fmt/format.h>

namespace norvel::cloud {

bool is_valid_nats_secret(std::string_view secret) {
  if (secret.empty()) return false;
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

std::string masked_subject(std::string_view subject) {
  constexpr std::string_view mask = "***";
  auto const first = subject.find('.');
  if (first == std::string_view::npos) return std::string(subject);
  auto const second = subject.find('.', first + 1);
  std::string out(subject.substr(0, first + 1));
  out += mask;
  // Without a third token everything after the first dot is the secret.
  if (second != std::string_view::npos) out += subject.substr(second);
  return out;
}

}  // namespace norvel::cloud
