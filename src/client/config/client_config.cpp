/*
 * Gives the policies their text names and derives values from the loaded fields.
 */
#include "client/config/client_config.hpp"

#include <algorithm>

namespace vorn::client {

std::string_view to_string(OversizedPolicy p) { return p == OversizedPolicy::Drop ? "drop" : "log"; }

std::string_view to_string(GameP2pFallbackPolicy p) {
  switch (p) {
    case GameP2pFallbackPolicy::Balanced: return "balanced";
    case GameP2pFallbackPolicy::LowPing: return "low_ping";
    case GameP2pFallbackPolicy::Privacy: return "privacy";
  }
  // Reached only by a value outside the enumerators, which then reads as the default policy.
  return "balanced";
}

std::optional<std::chrono::seconds> ClientConfig::session_rotation() const {
  // Zero means off, not rotation at once.
  if (session_rotation_secs == 0) return std::nullopt;
  // Far beyond any process life; keeps deadline arithmetic from overflowing.
  constexpr std::uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  // Clamped before the cast, as a large unsigned value might not fit the signed count; the cap is
  // 3,153,600,000 seconds.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(session_rotation_secs, kMaxSecs)));
}

std::vector<std::string> ClientConfig::upstream_ids() const {
  std::vector<std::string> ids;
  ids.reserve(upstreams.size());
  for (const auto& u : upstreams) ids.push_back(u.id);
  return ids;
}

}  // namespace vorn::client
