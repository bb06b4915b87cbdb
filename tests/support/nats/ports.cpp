/*
 * Chooses ports by binding loopback sockets to random numbers just below the kernel's ephemeral
 * range. The sockets close on return, which frees the ports for the caller's server but no longer
 * reserves them.
 */
#include "support/nats/ports.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

namespace norvel::test::nats {

std::vector<std::uint16_t> restartable_ports(std::size_t count) {
  // The usual Linux default, kept when the range cannot be read.
  unsigned low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned l = 0;
    if (range >> l && l > 0) low = l;
  }
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::acceptor> held;
  std::vector<std::uint16_t> ports;
  auto const address = boost::asio::ip::make_address("127.0.0.1");
  // Held until every port is chosen, so that none is picked twice.
  auto hold = [&](std::uint16_t port) {
    boost::asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({address, port}, ec);
    if (ec) return false;
    // Asked from the socket, because a bind to port 0 lets the kernel choose the number.
    ports.push_back(a.local_endpoint().port());
    held.push_back(std::move(a));
    return true;
  };
  if (low <= 2048) {
    // No room below the range: the system's own choice is all there is.
    while (ports.size() < count)
      if (!hold(0)) throw std::runtime_error("no free loopback port");
    return ports;
  }
  // Up to 16384 ports below the range, but none under 1024: low = 32768 gives 16384 to 32767, low
  // = 10000 gives 1024 to 9999.
  unsigned const first = low > 16384 + 1024 ? low - 16384 : 1024;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> in_window(first, low - 1);
  for (int tries = 0; ports.size() < count; ++tries) {
    if (tries > 1000) throw std::runtime_error("no free loopback port below the ephemeral range");
    auto const port = static_cast<std::uint16_t>(in_window(pick));
    // A port in use makes hold() return false and adds nothing, so the loop draws again.
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) hold(port);
  }
  return ports;
}

}  // namespace norvel::test::nats
