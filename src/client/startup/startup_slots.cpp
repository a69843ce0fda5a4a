/*
 * Lets start-up pass through three steps without doing their work: one silently, two with a
 * warning on stderr. None of them touches the runtime it is given.
 */
#include "client/startup/startup_slots.hpp"

#include "base/output.hpp"

namespace vorn::client {

void remove_stale_half_default_routes(Runtime&, const asio::ip::address_v4&) {}

// Finding the physical gateway needs the system-route backend.
asio::awaitable<std::shared_ptr<dns::RoutePinner>> make_split_direct_pinner(Runtime&) {
  base::err_line(
      "warn: split_direct_real_dns is set but this build cannot find the default gateway yet; direct answers are "
      "not pinned");
  // Null is the no-gateway answer, which leaves direct answers unpinned.
  co_return nullptr;
}

void start_tun_mode(Runtime&, std::shared_ptr<const ClientConfig>) {
  base::err_line("warn: [tun].enabled = true but this build has no TUN mode yet; only the local proxy port runs");
}

}  // namespace vorn::client
