// Finds the sockets with one source in a sock_diag dump and destroys them
// one by one by their identity (ports, addresses, cookie).
#include "platform/linux/stale_connections.hpp"

#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>
#include <vector>

#include "platform/linux/netlink.hpp"

namespace vorn::platform {

int abort_stale_connections(asio::ip::address_v4 address) {
  auto socket = netlink::Socket::open(NETLINK_SOCK_DIAG);
  if (!socket) return 0;
  const auto bytes = address.to_bytes();
  inet_diag_req_v2 dump{};
  dump.sdiag_family = AF_INET;
  dump.sdiag_protocol = IPPROTO_TCP;
  // Every state but a listener's: a listener on that address is nobody's
  // open connection.
  dump.idiag_states = ~0u & ~(1u << TCP_LISTEN);
  netlink::Request request(SOCK_DIAG_BY_FAMILY, 0, dump);
  std::vector<inet_diag_sockid> found;
  (void)socket->dump(request, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != SOCK_DIAG_BY_FAMILY) return;
    auto row = netlink::fixed_header<inet_diag_msg>(message);
    if (!row || row->idiag_family != AF_INET) return;
    if (std::memcmp(row->id.idiag_src, bytes.data(), bytes.size()) != 0) return;
    found.push_back(row->id);
  });
  int aborted = 0;
  for (const inet_diag_sockid& id : found) {
    inet_diag_req_v2 target{};
    target.sdiag_family = AF_INET;
    target.sdiag_protocol = IPPROTO_TCP;
    target.idiag_states = ~0u;
    target.id = id;
    netlink::Request destroy(SOCK_DESTROY, 0, target);
    if (socket->execute(destroy)) ++aborted;
  }
  return aborted;
}

}  // namespace vorn::platform
