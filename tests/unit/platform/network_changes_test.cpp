// The network-change descriptor hears a network coming up, and the messages that count as one.
#include "platform/network_changes.hpp"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace norvel::platform {
namespace {

// Lays out one netlink message as the kernel would send it: a header, then the body at
// NLMSG_HDRLEN. The buffer has the padded size while nlmsg_len holds the unpadded one, so two
// results can be joined with + and the second header still starts where a reader steps to.
template <class Body>
std::string message(std::uint16_t type, Body const& body) {
  std::string out(NLMSG_SPACE(sizeof(Body)), '\0');
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
  header.nlmsg_type = type;
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, &body, sizeof body);
  return out;
}

std::string link(unsigned flags) {
  ifinfomsg body{};
  body.ifi_flags = flags;
  return message(RTM_NEWLINK, body);
}

std::string route(std::uint16_t type, unsigned char dst_len, unsigned char table) {
  rtmsg body{};
  body.rtm_dst_len = dst_len;
  body.rtm_table = table;
  return message(type, body);
}

TEST(NetworkChanges, WhatCountsAsANetworkComingUp) {
  ifaddrmsg address{};
  struct Case {
    char const* name;
    std::string batch;
    bool up;
  };
  // In the row with two messages the first, a link without IFF_RUNNING, does not count by itself,
  // so true is reached only by walking on to the second. The message cut to 10 bytes is shorter
  // than a netlink header.
  std::vector<Case> const cases = {
      {"an address added", message(RTM_NEWADDR, address), true},
      {"an address removed", message(RTM_DELADDR, address), false},
      {"a link up and running", link(IFF_UP | IFF_RUNNING), true},
      {"a link up without carrier", link(IFF_UP), false},
      {"the loopback up", link(IFF_UP | IFF_RUNNING | IFF_LOOPBACK), false},
      {"a default route", route(RTM_NEWROUTE, 0, RT_TABLE_MAIN), true},
      {"a route to one network", route(RTM_NEWROUTE, 24, RT_TABLE_MAIN), false},
      {"a local-table route", route(RTM_NEWROUTE, 0, RT_TABLE_LOCAL), false},
      {"a default route removed", route(RTM_DELROUTE, 0, RT_TABLE_MAIN), false},
      {"the second of two messages", link(IFF_UP) + message(RTM_NEWADDR, address), true},
      {"a message cut short", message(RTM_NEWADDR, address).substr(0, 10), false},
      {"a length beyond the batch", [] {
         auto m = message(RTM_NEWADDR, ifaddrmsg{});
         nlmsghdr h;
         std::memcpy(&h, m.data(), sizeof h);
         // The batch is far shorter than the 4096 bytes its header now claims, so the length has
         // to be checked against what is left before the body is read.
         h.nlmsg_len = 4096;
         std::memcpy(m.data(), &h, sizeof h);
         return m;
       }(), false},
      {"nothing", "", false},
  };
  for (auto const& c : cases) EXPECT_EQ(network_came_up(c.batch), c.up) << c.name;
}

// Namespaces belong to a thread: this one gets a network of its own, where bringing the loopback
// up touches nobody else's.
TEST(NetworkChanges, TheDescriptorHearsALinkComingUp) {
  std::string outcome;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      outcome = "skip";
      return;
    }
    // Opened before the loopback is raised: a netlink socket receives only what is sent after it
    // has joined its groups.
    auto fd = open_network_changes();
    if (!fd) {
      outcome = "open failed: " + fd.error().message;
      return;
    }
    int const s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool const raised = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
    if (s >= 0) ::close(s);
    outcome = raised ? "silent" : "cannot raise lo";
    // The loopback's own link message does not count, as the table above shows, so the loop reads
    // on until one does, such as the address the kernel gives lo. The short poll lets the deadline
    // be checked again.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (raised && std::chrono::steady_clock::now() < deadline) {
      pollfd p{*fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[16384];
      auto const n = ::read(*fd, buf, sizeof buf);
      // A failed read gives -1, which the cast would turn into a huge length, so n is tested
      // first.
      if (n > 0 && network_came_up({buf, static_cast<std::size_t>(n)})) {
        outcome = "came up";
        break;
      }
    }
    ::close(*fd);
  });
  worker.join();
  // The skip is raised here because in the worker it would only leave the lambda.
  if (outcome == "skip") GTEST_SKIP() << "no network namespace of our own here";
  EXPECT_EQ(outcome, "came up");
}

}  // namespace
}  // namespace norvel::platform
