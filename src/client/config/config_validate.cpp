#include "client/config/config_validate.hpp"

#include <array>
#include <unordered_set>

#include "base/hex.hpp"

#include "client/config/config_load.hpp"

namespace vorn::client {
namespace {

// Shortens the returns in validate_config; the helpers below return an optional error or message
// instead, where empty means no problem.
base::Unexpected<ConfigError> invalid(std::string message) {
  return base::fail(ConfigError{ConfigError::Kind::Invalid, std::move(message)});
}

bool has_upstream(const ClientConfig& c, const std::string& id) {
  // Ids must match exactly. Called after lowering, so the implicit `default` counts as present.
  for (const auto& u : c.upstreams) {
    if (u.id == id) return true;
  }
  return false;
}

void choose_listen(ClientConfig& c, const WarningSink& warn) {
  // `mixed_listen` wins, then `socks5_listen`, then `http_proxy_listen`. When only the two old
  // keys are set, the SOCKS5 address is used and the HTTP one is dropped.
  if (c.mixed_listen) {
    c.listen = *c.mixed_listen;
    if (c.socks5_listen || c.http_proxy_listen)
      warn("warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`");
  } else if (c.socks5_listen) {
    c.listen = *c.socks5_listen;
    warn("warn: `socks5_listen` is deprecated; using " + c.listen.to_string() +
         " as the unified port. Migrate to `mixed_listen` in the next config update.");
  } else if (c.http_proxy_listen) {
    c.listen = *c.http_proxy_listen;
    warn("warn: `http_proxy_listen` is deprecated; using " + c.listen.to_string() +
         " as the unified port. Migrate to `mixed_listen` in the next config update.");
  } else {
    // The literal is a valid address, so the result can be dereferenced unchecked.
    c.listen = *base::parse_socket_address("127.0.0.1:1080");
  }
}

std::optional<ConfigError> lower_legacy(ClientConfig& c, const WarningSink& warn) {
  // `verify_cert` alone doesn't count as legacy use, so it neither triggers lowering nor warns.
  bool legacy = c.server || c.sni || c.uuid;
  if (!legacy) {
    // Past this function the list has at least one upstream, which the choice of a default depends
    // on.
    if (c.upstreams.empty()) {
      return ConfigError{ConfigError::Kind::Invalid,
                         "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
                         "`server`/`sni`/`uuid` fields"};
    }
    return std::nullopt;
  }
  warn(
      "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit upstream "
      "`default`.  Migrate to the [[upstreams]] array.");
  auto error = [](std::string m) { return ConfigError{ConfigError::Kind::Invalid, std::move(m)}; };
  // One legacy field demands all three: with only `uuid` set, the missing `server` is reported
  // first.
  if (!c.server) return error("legacy config: `server` is required when sni/uuid are set");
  if (!c.sni) return error("legacy config: `sni` is required when server is set");
  if (!c.uuid) return error("legacy config: `uuid` is required when server is set");
  // The duplicate check has already run by now, so a clash with the id about to be added must be
  // caught here.
  for (const auto& u : c.upstreams) {
    if (u.id == "default") {
      return error(
          "config: legacy single-upstream fields are set but `default` is also declared in [[upstreams]] "
          "\u2014 drop the legacy fields");
    }
  }
  UpstreamConfig lowered;
  lowered.id = "default";
  lowered.server = *c.server;
  lowered.sni = *c.sni;
  lowered.uuid = *c.uuid;
  lowered.verify_cert = c.verify_cert.value_or(false);
  // Goes in front, so the implicit upstream comes first in later checks and messages.
  c.upstreams.insert(c.upstreams.begin(), std::move(lowered));
  return std::nullopt;
}

std::optional<std::string> check_upstream_mode(const UpstreamConfig& u) {
  if (u.mode == "standard") return std::nullopt;
  if (u.mode != "reality") {
    return "upstream `" + u.id + "`: unknown mode `" + u.mode + "`; expected \"standard\" or \"reality\"";
  }
  if (!u.masquerade_domain || u.masquerade_domain->empty())
    return "upstream `" + u.id + "`: mode = \"reality\" requires `masquerade_domain`";
  // An absent key counts as 0 characters and fails the length test, so the dereference below is
  // reached only with a key present. 64 hex characters fill the 32-byte array exactly.
  std::size_t n = u.reality_public_key ? u.reality_public_key->size() : 0;
  if (n != 64) {
    return "upstream `" + u.id + "`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got " +
           std::to_string(n) + " chars";
  }
  // The decoded bytes are thrown away; only whether decoding works matters here.
  std::array<std::uint8_t, 32> key{};
  if (!base::decode_hex(*u.reality_public_key, key))
    return "upstream `" + u.id + "`: `reality_public_key` is not valid hex";
  return std::nullopt;
}

std::optional<std::string> check_tun_prerequisites(const ClientConfig& c) {
  // The rules below bind only while the tunnel is enabled, so `dns.listen` is not checked here
  // otherwise.
  if (!c.tun_enabled()) return std::nullopt;
  if (!c.dns) return "config: [tun].enabled = true requires [dns] so Windows DNS queries are captured locally";
  auto listen = base::parse_socket_address(c.dns->listen);
  if (!listen) return "config: dns.listen is not a valid socket address: " + std::string(base::kInvalidSocketAddress);
  if (listen->port != 53) {
    return "config: [tun].enabled = true requires dns.listen on port 53, got `" + std::to_string(listen->port) +
           "`; Windows adapter DNS cannot specify a custom port";
  }
  if (!base::is_loopback(listen->ip))
    return "config: [tun].enabled = true requires dns.listen on loopback, got `" + listen->ip.to_string() + "`";
  const auto& servers = c.tun->dns_servers;
  if (servers.empty()) return "config: [tun].dns_servers must contain the local DNS listener IP";
  bool has_listener = false;
  for (const auto& ip : servers) {
    if (!base::is_loopback(ip)) return "config: [tun].dns_servers must be loopback addresses to avoid DNS leaks";
    has_listener = has_listener || ip == listen->ip;
  }
  if (!has_listener) return "config: [tun].dns_servers must include dns.listen IP `" + listen->ip.to_string() + "`";
  return std::nullopt;
}

}  // namespace

base::Result<ClientConfig, ConfigError> validate_config(ClientConfig c, const WarningSink& warn) {
  choose_listen(c, warn);

  std::unordered_set<std::string> seen;
  for (const auto& u : c.upstreams) {
    if (!seen.insert(u.id).second) return invalid("duplicate upstream id `" + u.id + "`");
  }

  if (auto error = lower_legacy(c, warn)) return base::fail(std::move(*error));

  if (!c.default_upstream) {
    if (c.upstreams.size() == 1) {
      c.default_upstream = c.upstreams.front().id;
    } else {
      std::string ids;
      for (const auto& u : c.upstreams) {
        if (!ids.empty()) ids += ", ";
        ids += "\"" + u.id + "\"";
      }
      return invalid("config: more than one upstream configured but `default_upstream` is not set.  Pick one of: [" +
                     ids + "]");
    }
  } else if (!has_upstream(c, *c.default_upstream)) {
    return invalid("config: default_upstream `" + *c.default_upstream + "` is not in [[upstreams]]");
  }

  for (const auto& u : c.upstreams) {
    if (auto error = check_upstream_mode(u)) return invalid(std::move(*error));
  }

  if (c.pool_max_size == 0) return invalid("pool_max_size must be >= 1");
  if (c.pool_min_size > c.pool_max_size) return invalid("pool_min_size cannot exceed pool_max_size");
  if (c.pool_max_streams_per_conn < 1 || c.pool_max_streams_per_conn > 256)
    return invalid("pool_max_streams_per_conn must be in 1..=256");
  if (c.pool_idle_timeout_secs == 0) return invalid("pool_idle_timeout_secs must be >= 1");
  if (c.pool_max_udp_associations == 0) return invalid("pool_max_udp_associations must be >= 1");
  if (c.quality_ping_interval_ms < 100 || c.quality_ping_interval_ms > 60000)
    return invalid("quality_ping_interval_ms must be in 100..=60000");
  if (c.quality_history_samples < 5 || c.quality_history_samples > 3600)
    return invalid("quality_history_samples must be in 5..=3600");
  if (c.fastest_silent_ms == 0 || c.fastest_silent_ms > 3600000)
    return invalid("fastest_silent_ms must be in 1..=3600000");
  if (c.fastest_switch_margin_ms > 60000 || c.fastest_switch_after_ms > 3600000 ||
      c.fastest_exclude_slower_ms > 60000 || c.fastest_exclude_slower_pct > 1000 || c.fastest_exclude_loss_points > 100)
    return invalid("fastest_* thresholds out of range (margins up to 60000 ms, share up to 1000 %, loss up to 100)");
  if (c.native_udp_duplicate_gap_us > 20000) return invalid("native_udp_duplicate_gap_us must be in 0..=20000");

  if (c.fallback_upstream && !has_upstream(c, *c.fallback_upstream)) {
    return invalid("config: fallback_upstream `" + *c.fallback_upstream + "` is not in [[upstreams]]");
  }

  if (auto error = check_tun_prerequisites(c)) return invalid(std::move(*error));
  if (c.tun && c.tun->allow_lan && !c.tun->block_untunneled)
    warn("warn: [tun].allow_lan has no effect without [tun].block_untunneled = true");

  // Derived values: zero means "as soon as possible", never "never".
  c.game_p2p_no_reply_packets = std::max<std::uint32_t>(c.game_p2p_no_reply_packets, 1);
  c.game_p2p_no_reply_timeout_ms = std::max<std::uint64_t>(c.game_p2p_no_reply_timeout_ms, 1);
  c.game_p2p_suppress_ttl_secs = std::max<std::uint64_t>(c.game_p2p_suppress_ttl_secs, 1);
  constexpr std::uint64_t kMaxMs = 100ull * 365 * 24 * 3600 * 1000;  // keeps deadline sums in range
  c.game_p2p_no_reply_timeout = std::chrono::milliseconds(std::min(c.game_p2p_no_reply_timeout_ms, kMaxMs));
  c.game_p2p_suppress_ttl = std::chrono::seconds(std::min(c.game_p2p_suppress_ttl_secs, kMaxMs / 1000));
  return c;
}

base::Result<ClientConfig, ConfigError> load_config(const std::string& path, const WarningSink& warn) {
  auto loaded = read_config_file(path);
  // A read or parse error is returned with its kind unchanged, before any warning is issued.
  if (!loaded) return base::fail(std::move(loaded).error());
  return validate_config(std::move(loaded).value(), warn);
}

}  // namespace vorn::client
