// Pseudo-terminal children through posix_openpt and fork/exec; the child leads its own session.
#include "platform/pty.hpp"

#include "platform/linux/terminal/pty_spawn.hpp"

// Splits the process's environment into name and value pairs, lays a request's variables over
// them, and wraps the terminal child that spawn_on_pty starts; that spawn calls both environment
// functions itself when the request brings variables.
extern char** environ;

namespace norvel::platform {

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto const eq = entry.find('=');
    // The first '=' splits, so "A=b=c" gives "A" and "b=c"; an entry without a name is skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> overlay_environment(
    std::vector<std::pair<std::string, std::string>> const& base,
    std::map<std::string, std::string> const& overlay) {
  std::map<std::string, std::string> merged;
  // emplace keeps the first of duplicate base names, while the overlay's assignment replaces; an
  // empty overlay value stays set, not removed.
  for (auto const& [name, value] : base) merged.emplace(name, value);
  for (auto const& [name, value] : overlay) merged[name] = value;
  return {merged.begin(), merged.end()};
}

Result<std::unique_ptr<PtyChild>> open_pty_child(PtyOpenRequest const& request) {
  auto spawned = pty_detail::spawn_on_pty(request);
  if (!spawned) return spawned.error();
  return std::unique_ptr<PtyChild>(std::make_unique<pty_detail::PtyChildOf<PtyChild>>(std::move(*spawned)));
}

}  // namespace norvel::platform
