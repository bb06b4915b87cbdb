// The servers a connection may use: the ones it was given and the ones the servers announce.
#pragma once

#include "nats/server_url.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace norvel::nats::detail {

struct PoolEntry {
  ServerUrl url;
  bool discovered = false;  // announced by a server rather than given
};

// Servers announce their cluster's nodes as bare "host:port" texts. Only a server reached over
// TLS adds them: a node joins the pool with the transport of the server that announced it, so an
// announcement can never move the connection to a weaker transport, and it is held to the
// announcing server's name rather than its own: the token and the user's subjects then reach no
// host a confused server names unless it holds the platform's own certificate. What a plain
// server announces is refused, on the loopback too, where any local program may listen. At most `max_discovered` announced nodes are kept; announced nodes a later
// announcement no longer lists leave the pool, except the one in use.
class ServerPool {
 public:
  explicit ServerPool(std::vector<ServerUrl> configured, std::size_t max_discovered = 32);

  std::vector<PoolEntry> const& entries() const { return entries_; }
  std::size_t current_index() const { return current_; }
  ServerUrl const& current() const { return entries_[current_].url; }
  void set_current(std::size_t index);

  // The order in which a reconnection tries the servers: each once, beginning with the one after
  // the current server and ending with the current one, which has just failed.
  std::vector<std::size_t> walk() const;

  struct Learned {
    std::size_t added = 0;
    std::size_t removed = 0;
    std::size_t refused = 0;  // malformed, weaker than the announcer, or beyond the cap
  };
  // What the current server announced; `secure` says whether it was reached over TLS.
  Learned learn(std::vector<std::string> const& announced, bool secure);

 private:
  std::vector<PoolEntry> entries_;
  std::size_t current_ = 0;
  std::size_t max_discovered_;
};

}  // namespace norvel::nats::detail
