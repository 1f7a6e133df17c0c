#pragma once
// Moves the test process into a private network namespace with lo and a veth pair
// (qb0 10.213.0.1/24, qb1 10.213.0.2/24), so WebRTC peers gather candidates and nothing leaves.
// Call before any thread exists: a namespace change applies to the calling thread only.
#include <cstdlib>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace qb::test {

inline bool enter_private_network() {
  if (geteuid() != 0)
    return false;
  if (unshare(CLONE_NEWNET) != 0)
    return false;
  const char *steps[] = {
      "ip link set lo up",
      "ip link add qb0 type veth peer name qb1",
      "ip addr add 10.213.0.1/24 dev qb0",
      "ip addr add 10.213.0.2/24 dev qb1",
      "ip link set qb0 up",
      "ip link set qb1 up",
      // Chromium gathers only on the interface of the default route; this one ends at qb1, which
      // is inside the namespace too, so nothing can leave.
      "ip route add default dev qb0",
      // Name servers become unreachable, so no lookup ever heads for an outside address.
      "for a in $(awk '/^nameserver/ {print $2}' /etc/resolv.conf); do ip route add unreachable "
      "$a; done",
  };
  for (const char *step : steps) {
    std::string quiet = std::string(step) + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0)
      return false;
  }
  return true;
}

#ifndef QB_NETNS_ENTER_BY_HAND
// Entered once per test program, before main and so before any thread.
inline const bool in_private_network = enter_private_network();
#endif

} // namespace qb::test
