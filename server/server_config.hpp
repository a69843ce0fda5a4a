// ServerConfig: vorn-server's own TOML configuration (listen address, users,
// handshake mode and its key material, authentication clock skew, serving
// options, the target policy, the masquerade origin, the [limits] table and
// the [faults] switches). Loading validates everything; unknown
// keys are errors. No reload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "crypto/secret.hpp"
#include "crypto/uuid.hpp"
#include "server/replay_cache.hpp"
#include "server/resource_limits.hpp"
#include "server/server_faults.hpp"

namespace vorn::server {

enum class ServerMode : std::uint8_t { Standard, Reality };

// Where connections that are not a tunnel client's go: in reality mode an
// origin that speaks TLS, in standard mode one that speaks plain HTTP.
struct MasqueradeOrigin {
  std::string host;  // an IP literal or a name, resolved at each connection
  std::uint16_t port = 0;
};

struct ServerConfig {
  base::SocketAddress listen;
  std::vector<crypto::Uuid> users;
  ServerMode mode = ServerMode::Standard;
  // Standard mode: PEM files, relative paths resolved against the folder of
  // the configuration file.
  std::string certificate_file;
  std::string private_key_file;
  // Reality mode: the X25519 private key whose public half the clients hold.
  std::optional<crypto::SecretArray<32>> reality_private_key;
  // Largest accepted difference between the client's timestamp and ours.
  std::uint64_t auth_skew_secs = 120;
  // Reality mode: answer the first ClientHello with a HelloRetryRequest.
  bool hello_retry_request = false;
  // Handshake and authentication together must finish within this time
  // (the time a common web server gives a client's TLS handshake and request
  // header). A connection handed to the masquerade origin has none of ours.
  std::uint64_t handshake_timeout_secs = 60;
  // How many answered hellos are remembered to refuse their replays.
  std::uint64_t replay_cache_size = kDefaultReplayCacheSize;
  // Caps flag bit 5: "this server confirms CONNECTs by sending data". Off by
  // default: a target that waits for the client to speak first sends
  // nothing, and a client that trusts the bit would then give up on it.
  bool advertise_connect_confirmation = false;
  // Offer per-stream credit (Caps bit 0x40, WINDOW frames): one stream whose
  // reader stalls no longer holds up the others on its connection.
  bool stream_flow_control = true;
  // Offered (Caps 0x100): native UDP replies sent twice, the copy this long
  // after the first, on the connections of clients that ask.
  bool native_udp_reply_copies = true;
  std::uint64_t native_udp_reply_copy_gap_us = 1000;
  // Offer to echo native UDP probes (Caps bit 0x80): clients measure the
  // side channel's own round trip and loss.
  bool native_udp_probe = true;
  // A CONNECT's target must accept the TCP connection within this time.
  std::uint64_t connect_timeout_secs = 10;
  // Unset: such connections are refused as they always were.
  std::optional<MasqueradeOrigin> masquerade;
  // Standard mode: the origin's TLS port, handed every connection whose
  // first record is not the tunnel client's new hello, before any TLS.
  std::optional<MasqueradeOrigin> masquerade_tls;
  // Reality mode: the name the origin's certificate chain is asked for
  // (what the tunnel clients send as their server name); empty: the
  // origin's host when that is a name, else none.
  std::string masquerade_server_name;
  // Targets on private networks and on this host's loopback: refused unless
  // allowed, so that users cannot reach what only the server should.
  bool allow_private_targets = false;
  bool allow_loopback_targets = false;
  LimitSettings limits;
  ServerFaults faults;
};

struct ServerConfigError {
  std::string text;
  const std::string& message() const { return text; }
};

// `base_dir` is the folder relative file paths are resolved against.
base::Result<ServerConfig, ServerConfigError> parse_server_config(std::string_view text, std::string_view base_dir);
base::Result<ServerConfig, ServerConfigError> read_server_config(const std::string& path);

}  // namespace vorn::server
