/*
 * Renders chosen settings as one line of key=value pairs. effective_config_line() starts a
 * LineBuilder with the heading, chains add() calls that each append a pair and return the builder,
 * and ends with take(), which moves the text out.
 */
#include "client/startup/effective_config.hpp"

namespace vorn::client {
namespace {

class LineBuilder {
 public:
  explicit LineBuilder(std::string_view head) : out_(head) {}
  LineBuilder& add(std::string_view key, std::string_view value) {
    // A flag marks the first pair because out_ already holds the heading: "x: " plus a=true and
    // b=2 gives "x: a=true, b=2".
    if (!first_) out_ += ", ";
    first_ = false;
    out_.append(key).append("=").append(value);
    return *this;
  }
  // The explicit string_view matters: a plain character pointer converts to bool first and would
  // call this overload again without end.
  LineBuilder& add(std::string_view key, bool value) { return add(key, std::string_view(value ? "true" : "false")); }
  // Narrower integers must be widened by the caller, or the call is ambiguous with bool.
  LineBuilder& add(std::string_view key, std::uint64_t value) { return add(key, std::to_string(value)); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string effective_config_line(const ClientConfig& c) {
  return LineBuilder("vorn-client config: ")
      .add("native_udp_enabled", c.native_udp_enabled)
      .add("native_udp_game_realtime_enabled", c.native_udp_game_realtime_enabled)
      .add("game_realtime_udp_over_tunnel", c.game_realtime_udp_over_tunnel)
      .add("game_services_direct_by_default", c.game_services_direct_by_default)
      .add("playlift_requires_explicit_opt_in", c.playlift_requires_explicit_opt_in)
      .add("game_policy_version", kGamePolicyVersion)
      .add("native_udp_max_payload", c.native_udp_max_payload)
      .add("native_udp_oversized_policy", to_string(c.native_udp_oversized_policy))
      .add("game_p2p_fallback_policy", to_string(c.game_p2p_fallback_policy))
      .add("game_p2p_no_reply_packets", std::uint64_t{c.game_p2p_no_reply_packets})
      .add("game_p2p_no_reply_timeout_ms", c.game_p2p_no_reply_timeout_ms)
      .add("game_p2p_suppress_ttl_secs", c.game_p2p_suppress_ttl_secs)
      .add("block_udp_443_quic", c.block_udp_443_quic)
      .add("gpu_offload_experimental", c.gpu_offload_experimental)
      .add("tun_enabled", c.tun_enabled())
      .add("default_upstream", c.default_upstream_id())
      .take();
}

}  // namespace vorn::client
