// What a server announces can only add nodes that are as protected as the server announcing them
// and whose host is a plain name or address as it will be used: the input is read both as an INFO
// object (its connect_urls and ws_connect_urls) and as one announced address per line, and learnt
// by pools reached over TLS, over wss:// and in clear on the loopback.
#include "fuzz_check.hpp"
#include "nats/detail/protocol.hpp"
#include "nats/detail/server_pool.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace norvel;
using nats::ServerUrl;
using nats::detail::ServerPool;

namespace {

bool plain_host(ServerUrl const& u) {
  bool const v6 = u.host.find(':') != std::string::npos;
  return !u.host.empty() && std::all_of(u.host.begin(), u.host.end(), [v6](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || (v6 && c == ':');
  });
}

void check_pool(ServerPool const& pool, ServerUrl const& announcer, bool secure, std::size_t cap) {
  auto const& entries = pool.entries();
  fuzz::check(entries.size() <= 1 + cap, "the pool grew past its cap");
  fuzz::check(pool.current_index() < entries.size(), "the server in use left the pool");
  for (auto const& e : entries) {
    fuzz::check(plain_host(e.url), "a host carries more than a name or address", e.url.host);
    if (!e.discovered) continue;
    fuzz::check(secure, "a plain server added a node");
    fuzz::check(e.url.tls(), "an announced node is reached in clear", e.url.authority());
    fuzz::check(e.url.websocket() == announcer.websocket(), "an announced node changed transport");
    fuzz::check(e.url.certificate_name() == announcer.certificate_name(), "an announced node is held to its own name");
  }
  auto walk = pool.walk();
  fuzz::check(walk.size() == entries.size() && !walk.empty() && walk.back() == pool.current_index(),
              "a walk does not end with the server in use");
  std::sort(walk.begin(), walk.end());
  fuzz::check(std::adjacent_find(walk.begin(), walk.end()) == walk.end(), "a walk tries a server twice");
}

void learn(std::vector<std::string> const& announced) {
  struct Announcer {
    char const* url;
    bool secure;
  };
  for (auto const& a : {Announcer{"tls://a.example:4222", true}, Announcer{"wss://a.example/nats/ws?k=v", true},
                        Announcer{"nats://127.0.0.1:4222", false}, Announcer{"nats://127.0.0.1:4222", true}}) {
    auto const announcer = nats::parse_server_url(a.url).value();
    std::size_t const cap = 4;
    ServerPool pool({announcer}, cap);
    pool.learn(announced, a.secure);
    check_pool(pool, announcer, a.secure, cap);
    auto const again = pool.learn(announced, a.secure);
    fuzz::check(again.added == 0 && again.removed == 0, "the same announcement changed the pool twice");
    check_pool(pool, announcer, a.secure, cap);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text = fuzz::as_text(data, size);
  if (auto info = nats::detail::parse_info(text)) {
    learn(info->connect_urls);
    learn(info->ws_connect_urls);
  }
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from <= text.size() && lines.size() < 64) {
    auto const nl = text.find('\n', from);
    lines.emplace_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  learn(lines);
  return 0;
}
