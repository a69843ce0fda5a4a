/*
 * Counts classifying errors per IPv4 /24 and refuses a network for a while once it has too many in
 * one window. count_error updates the records and refuses reads them. When the mutex is taken, an
 * error goes uncounted and a peer is let through, whereas record_for waits.
 */
#include "client/inbound/backoff_map.hpp"

#include <limits>
#include <string>

#include "base/output.hpp"
#include "base/socket_address.hpp"

namespace vorn::client {

// A dual-stack listener sees its IPv4 clients as mapped IPv6 addresses;
// they are IPv4 clients all the same.
bool BackoffMap::tracked(const asio::ip::address& peer) {
  const auto ip = base::unmapped(peer);
  return ip.is_v4() && ip.to_v4().to_bytes()[0] != 127;
}

// Call only after tracked has returned true, because to_v4 throws for a real IPv6 address.
BackoffMap::Net24 BackoffMap::net_of(const asio::ip::address& peer) {
  auto b = base::unmapped(peer).to_v4().to_bytes();
  return {b[0], b[1], b[2]};
}

bool BackoffMap::refuses(const asio::ip::address& peer) {
  if (!tracked(peer)) return false;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  auto it = records_.find(net_of(peer));
  // An expired backoff stays in place; only a window reset clears it.
  return it != records_.end() && it->second.backoff_until && *it->second.backoff_until > clock_.now();
}

void BackoffMap::count_error(const asio::ip::address& peer) {
  if (!tracked(peer)) return;
  Net24 net = net_of(peer);
  bool engaged = false;
  {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    auto now = clock_.now();
    auto [it, inserted] = records_.try_emplace(net, Record{now, std::nullopt, 0});
    Record& r = it->second;
    // The window starts at its first error and does not slide; an error exactly 60 s later still
    // belongs to it.
    if (!inserted && now - r.window_start > kWindow) r = Record{now, std::nullopt, 0};
    // Saturates, so a wrap to zero cannot bring the count back under the threshold.
    if (r.error_count < std::numeric_limits<std::uint32_t>::max()) ++r.error_count;
    // Errors 1 to 20 only count and the 21st engages. Later errors neither extend the backoff nor
    // repeat the warning while backoff_until is set.
    if (r.error_count > kThreshold && !r.backoff_until) {
      r.backoff_until = now + kBackoff;
      engaged = true;
    }
  }
  // Written after the lock is released, since others skip their work while it is held.
  if (engaged) {
    base::err_line("warn: per-/24 mixed-inbound backoff engaged for " + std::to_string(net[0]) + "." +
                   std::to_string(net[1]) + "." + std::to_string(net[2]) +
                   ".0/24 (20 classifying errors in 60 s window)");
  }
}

std::optional<BackoffMap::Record> BackoffMap::record_for(const asio::ip::address& peer) {
  if (!tracked(peer)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = records_.find(net_of(peer));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorn::client
