/*
 * Subscribes to the kernel's link, address and route changes and judges from the received bytes
 * whether a network became usable. The caller owns the returned descriptor and does the reading.
 * The scan keeps no state between batches and stops at the first message that counts.
 */
#include "platform/network_changes.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace norvel::platform {

Result<int> open_network_changes() {
  int const fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return os_error(errno);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
    // Saved first, as close may overwrite errno.
    int const error = errno;
    ::close(fd);
    return os_error(error);
  }
  return fd;
}

bool network_came_up(std::string_view batch) {
  // Copied out rather than cast: the batch need not be aligned for the kernel's structures.
  std::size_t at = 0;
  while (at + sizeof(nlmsghdr) <= batch.size()) {
    nlmsghdr header;
    std::memcpy(&header, batch.data() + at, sizeof header);
    // A length below the header's size could leave the scan in place; one past the batch means a
    // message cut short.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > batch.size() - at) break;
    auto const body = batch.substr(at + NLMSG_HDRLEN, header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, NLMSG_HDRLEN));
    switch (header.nlmsg_type) {
      case RTM_NEWADDR:
        return true;
      case RTM_NEWLINK: {
        ifinfomsg link;
        if (body.size() < sizeof link) break;
        std::memcpy(&link, body.data(), sizeof link);
        unsigned const up = IFF_UP | IFF_RUNNING;
        // Both flags are needed, and loopback says nothing about outside reach.
        if ((link.ifi_flags & up) == up && !(link.ifi_flags & IFF_LOOPBACK)) return true;
        break;
      }
      case RTM_NEWROUTE: {
        rtmsg route;
        if (body.size() < sizeof route) break;
        std::memcpy(&route, body.data(), sizeof route);
        // A destination length of 0 is a default route.
        if (route.rtm_dst_len == 0 && route.rtm_table == RT_TABLE_MAIN) return true;
        break;
      }
      default:
        break;
    }
    auto const step = NLMSG_ALIGN(header.nlmsg_len);
    // The last message may lack its padding: 30 bytes align to 32, more than remain.
    if (step > batch.size() - at) break;
    at += step;
  }
  return false;
}

}  // namespace norvel::platform
