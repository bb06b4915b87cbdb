#include "nats/detail/server_pool.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

namespace norvel::nats::detail {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// One key per server: the same node under the same transport kind, whatever the host's case.
std::string key(ServerUrl const& u) {
  return (u.websocket() ? "ws " : "tcp ") + lower(u.host) + " " + std::to_string(u.port);
}

// "host:port" or "[v6]:port" and nothing else: no scheme, credentials, path or query.
std::optional<ServerUrl> announced_url(std::string_view text, ServerUrl const& announcer) {
  if (text.empty() || text.size() > 300) return std::nullopt;
  // No escapes either: a host is checked as it will be used, and an announced one never needs them.
  if (text.find_first_of("/@?#%\\ \t\r\n") != std::string_view::npos) return std::nullopt;
  auto const colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  auto url = parse_server_url(std::string(announcer.websocket() ? "wss://" : "tls://") + std::string(text));
  if (!url) return std::nullopt;
  url->tls_name = announcer.certificate_name();
  return std::move(*url);
}

}  // namespace

ServerPool::ServerPool(std::vector<ServerUrl> configured, std::size_t max_discovered)
    : max_discovered_(max_discovered) {
  if (configured.empty()) throw std::invalid_argument("a server pool needs a server");
  for (auto& url : configured) entries_.push_back({std::move(url), false});
}

void ServerPool::set_current(std::size_t index) {
  if (index < entries_.size()) current_ = index;
}

std::vector<std::size_t> ServerPool::walk() const {
  std::vector<std::size_t> order;
  order.reserve(entries_.size());
  for (std::size_t i = 1; i <= entries_.size(); ++i) order.push_back((current_ + i) % entries_.size());
  return order;
}

ServerPool::Learned ServerPool::learn(std::vector<std::string> const& announced, bool secure) {
  Learned learned;
  if (announced.empty()) return learned;
  // Without TLS nothing ties an announced node to the server we were given: on the loopback it
  // could be any program of any user listening there, and the token would go to it.
  if (!secure) {
    learned.refused = announced.size();
    return learned;
  }
  auto const announcer = current();
  // No cluster shows a client hundreds of nodes; a longer list is cut rather than read whole.
  auto const readable = std::min(announced.size(), 4 * max_discovered_ + 8);
  learned.refused = announced.size() - readable;
  std::vector<ServerUrl> listed;
  std::set<std::string> listed_keys;
  for (std::size_t i = 0; i < readable; ++i) {
    auto url = announced_url(announced[i], announcer);
    if (!url) {
      ++learned.refused;
      continue;
    }
    if (listed_keys.insert(key(*url)).second) listed.push_back(std::move(*url));
  }

  // Announced nodes that are no longer announced go, the one in use excepted.
  auto const in_use = current_;
  std::vector<PoolEntry> kept;
  std::set<std::string> pool_keys;
  std::size_t new_current = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    bool const still_listed = listed_keys.contains(key(e.url));
    if (e.discovered && !still_listed && i != in_use) {
      ++learned.removed;
      continue;
    }
    if (i == in_use) new_current = kept.size();
    pool_keys.insert(key(e.url));
    kept.push_back(std::move(e));
  }
  entries_ = std::move(kept);
  current_ = new_current;

  auto discovered = static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                           [](auto const& e) { return e.discovered; }));
  for (auto& url : listed) {
    if (!pool_keys.insert(key(url)).second) continue;
    if (discovered >= max_discovered_) {
      ++learned.refused;
      continue;
    }
    entries_.push_back({std::move(url), true});
    ++discovered;
    ++learned.added;
  }
  return learned;
}

}  // namespace norvel::nats::detail
