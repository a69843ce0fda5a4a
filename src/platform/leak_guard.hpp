// TUN mode's leak protection: while the adapter's routes are in force, the
// machine's name lookups go only to the adapter's resolver and, with the kill
// switch on, nothing leaves but through the adapter, the tunnel's own
// connections, the client's direct egress and (when allowed) the local
// network. Windows: filters in a dynamic filtering-platform session, which
// vanish with the process. Linux: the adapter as resolved's default route
// for lookups, and an nftables table of our own for the kill switch. Every
// call blocks: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "base/result.hpp"
#include "platform/routes.hpp"

namespace vorn::platform {

struct LeakGuardRequest {
  std::string adapter_name;
  // Windows: the adapter's interface LUID; zero looks it up by name.
  std::uint64_t adapter_luid = 0;
  asio::ip::address_v4 tun_address;
  unsigned tun_prefix_length = 24;
  // The adapter's DNS servers (loopback): the only place port 53 may go.
  std::vector<asio::ip::address> dns_servers;
  // The tunnel servers' addresses: the kill switch lets the tunnel's own
  // connections through to them.
  std::vector<asio::ip::address> upstreams;
  // `[tun] block_untunneled`: the kill switch.
  bool block_untunneled = false;
  // `[tun] allow_lan`: with the kill switch, the local networks (RFC 1918,
  // link-local, multicast and broadcast) stay reachable.
  bool allow_lan = false;
};

// What was put in place; dropping it takes everything away again (best
// effort, failures ignored).
class LeakGuard {
 public:
  virtual ~LeakGuard() = default;
};

// Puts the protection in place. A failure leaves nothing behind; the caller
// prints it and TUN mode goes on without the protection, as it does without
// routes.
base::Result<std::unique_ptr<LeakGuard>, RouteError> open_leak_guard(const LeakGuardRequest& request);

// At process start: removes what an earlier run that was killed left behind
// (Linux: our nftables table; Windows: nothing, the session died with it).
// Best effort.
void clean_stale_leak_guard();

}  // namespace vorn::platform
