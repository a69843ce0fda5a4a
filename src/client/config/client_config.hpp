// ClientConfig: the whole configuration file, first as loaded, then (after
// validate_config) in its validated form that every task shares read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/socket_address.hpp"
#include "dns/dns_config.hpp"
#include "routing/routing_config.hpp"

namespace vorn::client {

struct UpstreamConfig {
  std::string id;
  std::string server;  // host:port, the host a name or an IP literal
  std::string sni;
  std::string uuid;
  bool verify_cert = false;
  std::string mode = "standard";
  std::optional<std::string> masquerade_domain;
  std::optional<std::string> reality_public_key;
  std::optional<std::string> trusted_cert_der_path;
  // Never read from the file: filled at start-up by server name resolution.
  std::vector<base::SocketAddress> pinned_addresses;
};

struct TunConfig {
  bool enabled = false;
  std::string interface_name = "VeilNet";
  std::string address = "10.7.0.2/24";
  std::uint16_t mtu = 0;  // 0: TUN start-up uses 1420
  std::vector<std::string> bypass_routes;
  std::vector<asio::ip::address> dns_servers{asio::ip::make_address("127.0.0.1")};
  bool split_direct = false;
  // The kill switch: while TUN mode runs, nothing leaves but through the
  // adapter, the tunnel's own connections and the client's direct egress;
  // with `allow_lan`, the local networks too.
  bool block_untunneled = false;
  bool allow_lan = false;
};

enum class OversizedPolicy { Log, Drop };
enum class GameP2pFallbackPolicy { Balanced, LowPing, Privacy };

std::string_view to_string(OversizedPolicy p);
std::string_view to_string(GameP2pFallbackPolicy p);

struct ClientConfig {
  std::optional<base::SocketAddress> mixed_listen;
  std::optional<base::SocketAddress> socks5_listen;
  std::optional<base::SocketAddress> http_proxy_listen;
  std::optional<std::string> server;
  std::optional<std::string> sni;
  std::optional<std::string> uuid;
  std::optional<bool> verify_cert;
  std::optional<std::string> default_upstream;
  std::optional<std::string> fallback_upstream;
  std::vector<UpstreamConfig> upstreams;
  std::uint64_t zero_rtt_max = 1024;
  std::uint64_t pool_min_size = 1;
  std::uint64_t pool_max_size = 4;
  std::uint16_t pool_max_streams_per_conn = 8;
  std::uint64_t pool_idle_timeout_secs = 90;
  // Live UDP associations on each upstream's pooled connections, on
  // connections of their own apart from the TCP flows' (UpstreamPool).
  std::uint64_t pool_max_udp_associations = 1024;
  std::uint64_t session_rotation_secs = 0;
  bool block_udp_443_quic = false;
  bool native_udp_enabled = false;
  std::uint64_t native_udp_max_payload = 1200;
  OversizedPolicy native_udp_oversized_policy = OversizedPolicy::Log;
  // Loss masking: each native UDP datagram goes twice, the copy this long
  // after the first; the server is asked to do the same with replies.
  bool native_udp_duplicate = false;
  std::uint64_t native_udp_duplicate_gap_us = 1000;
  GameP2pFallbackPolicy game_p2p_fallback_policy = GameP2pFallbackPolicy::Balanced;
  std::uint32_t game_p2p_no_reply_packets = 3;
  std::uint64_t game_p2p_no_reply_timeout_ms = 2500;
  std::uint64_t game_p2p_suppress_ttl_secs = 60;
  bool game_services_direct_by_default = true;
  bool playlift_requires_explicit_opt_in = true;
  bool native_udp_game_realtime_enabled = false;
  bool game_realtime_udp_over_tunnel = false;
  std::vector<std::string> playlift_process_names;
  bool gpu_offload_experimental = false;
  // Path quality and fastest groups: each upstream a fastest group names is
  // pinged this often over its connections; the history keeps this many pings.
  std::uint64_t quality_ping_interval_ms = 1000;
  std::uint64_t quality_history_samples = 60;
  // A better member must beat the current choice by this much to take new flows.
  std::uint64_t fastest_switch_margin_ms = 10;
  std::uint64_t fastest_switch_after_ms = 3000;  // ...at every choice for this long
  // A member is excluded when slower than the best by both of these...
  std::uint64_t fastest_exclude_slower_ms = 40;
  std::uint64_t fastest_exclude_slower_pct = 20;
  // ...or lossier by this many percentage points, or unanswered this long.
  std::uint64_t fastest_exclude_loss_points = 2;
  std::uint64_t fastest_silent_ms = 5000;
  std::optional<routing::RoutingConfig> routing;
  std::optional<dns::DnsConfig> dns;
  std::optional<TunConfig> tun;

  // Set by validation.
  base::SocketAddress listen;  // the local proxy port
  std::chrono::milliseconds game_p2p_no_reply_timeout{2500};
  std::chrono::seconds game_p2p_suppress_ttl{60};

  bool tun_enabled() const { return tun && tun->enabled; }
  // Rotation age, or nullopt when rotation is off.
  std::optional<std::chrono::seconds> session_rotation() const;
  // The default upstream's id; always set once validated.
  const std::string& default_upstream_id() const { return *default_upstream; }
  std::vector<std::string> upstream_ids() const;
};

}  // namespace vorn::client
