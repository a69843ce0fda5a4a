/*
 * Decides from a datagram's destination, port and payload whether it is relay traffic and whether
 * it may join a peer-to-peer flow, and remembers per source address when relay activity or a
 * candidate was last recorded. The tests themselves keep no state: the caller looks up recent
 * activity first and hands the answer over in CandidateInputs, so a relay datagram recorded now
 * can change the verdict on later datagrams from the same address. Times are passed in rather than
 * read here. The remaining functions format the log lines for those decisions.
 */
#include "client/tunmode/udp_classify.hpp"

#include <array>

#include "base/output.hpp"
#include "base/socket_address.hpp"
#include "client/game/game_catalogue.hpp"
#include "client/game/packet_signatures.hpp"
#include "client/game/port_ranges.hpp"
#include "dns/fake_ip_pool.hpp"

namespace vorn::client {
namespace {

using game::in_any;
using game::PortRange;

// TURN/STUN (plain, TLS, alternates), a voice service's TURN ports, the
// WebRTC media relay range and Steam's relay ports.
constexpr std::array<PortRange, 7> kRelayPorts{
    {{3478, 3481}, {5349, 5349}, {7790, 7790}, {8443, 8443}, {15000, 15000}, {19294, 19344}, {27000, 27200}}};

// Ports whose traffic from one socket is peer-to-peer by nature; 50000 and up
// (ephemeral peer ports) is tested apart.
constexpr std::array<PortRange, 12> kCandidatePorts{{{3478, 3481},
                                                     {5349, 5349},
                                                     {8443, 8443},
                                                     {3074, 3074},
                                                     {4950, 4950},
                                                     {4955, 4955},
                                                     {6672, 6673},
                                                     {7777, 7784},
                                                     {7790, 7790},
                                                     {15000, 15000},
                                                     {27000, 27200},
                                                     {19300, 19399}}};
// An inclusive lower bound with no upper one: 50000 to 65535 all count, whatever the payload.
constexpr std::uint16_t kEphemeralPeerPorts = 50000;

constexpr std::uint16_t kHttpsPort = 443;
// Both bounds are inclusive: a payload of 48 or 256 bytes fits, one of 47 or 257 does not count by
// its size.
constexpr std::size_t kMinRelayFollowUpPayload = 48;
constexpr std::size_t kMaxRelayFollowUpPayload = 256;

bool is_fake_address(const asio::ip::address_v4& address) {
  // Tests the range only; a match does not mean that a name is currently assigned to the address.
  return (address.to_uint() & dns::FakeIpPool::kMask) == dns::FakeIpPool::kNetwork;
}

// Port 443 also carries QUIC, so the port alone proves nothing and the payload must look like STUN
// or DTLS.
bool is_stun_or_dtls_to_443(std::uint16_t port, base::ByteSpan payload) {
  return port == kHttpsPort && (game::is_stun(payload) || game::is_dtls(payload));
}

// The datagram sits on a peer-to-peer port, or is STUN/DTLS on 443.
bool on_peer_port(const CandidateInputs& in) {
  return in_any(kCandidatePorts, in.port) || in.port >= kEphemeralPeerPorts ||
         is_stun_or_dtls_to_443(in.port, in.payload);
}

// After TURN/STUN activity from the same address, the game's own packets to
// a real peer: small datagrams, STUN, or a game port.
bool follows_relay_activity(const CandidateInputs& in) {
  // Relay packets are refused here, so relay activity cannot vouch for itself. A non-STUN datagram
  // to 19295, for example, lies in the relay ranges but outside the candidate ranges, and with
  // classified_as_game unset it is no candidate.
  if (!in.recent_relay_activity || is_relay_traffic(in.destination, in.port, in.payload)) return false;
  if (!is_public_candidate_destination(in.destination, true)) return false;
  const std::size_t n = in.payload.size();
  return (n >= kMinRelayFollowUpPayload && n <= kMaxRelayFollowUpPayload) || game::is_stun(in.payload) ||
         game::is_game_port(in.port);
}

bool classified_high_port(const CandidateInputs& in) {
  // Ports up to 1023 stay out even for game traffic: a classified datagram to 443 does not qualify
  // by this rule, one to a public address on 1024 does.
  return in.classified_as_game && in.port > 1023 && is_public_candidate_destination(in.destination, false);
}

// Carries its own separator, so 7 gives "assoc_id=7, " and an absent id gives nothing; callers
// append the next field directly.
std::string assoc_prefix(std::optional<std::uint32_t> assoc_id) {
  return assoc_id ? "assoc_id=" + std::to_string(*assoc_id) + ", " : std::string();
}

const char* text(bool b) { return b ? "true" : "false"; }

}  // namespace

ThrottledLog& tun_udp_throttled_log() {
  // Built on the first call and kept for the life of the process, so references to it may be held
  // by detached flows.
  static ThrottledLog log(base::system_clock(), [](std::string_view line) { base::err_line(line); });
  return log;
}

bool is_relay_port(std::uint16_t port) { return in_any(kRelayPorts, port); }

// The address is unnamed because port and payload alone decide. A relay port is enough even with
// an empty payload; STUN and discovery packets count on any port, DTLS elsewhere only on 443.
bool is_relay_traffic(const asio::ip::address_v4&, std::uint16_t port, base::ByteSpan payload) {
  return in_any(kRelayPorts, port) || game::is_stun(payload) || game::is_discord_ip_discovery(payload) ||
         (port == kHttpsPort && game::is_dtls(payload));
}

bool is_public_candidate_destination(const asio::ip::address_v4& destination, bool exclude_fake_range) {
  // The fake range is settled first, so the general non-public test below cannot override what
  // exclude_fake_range asks for.
  if (is_fake_address(destination)) return !exclude_fake_range;
  return !game::is_non_public_ipv4(destination);
}

bool is_game_p2p_candidate(const CandidateInputs& in) {
  // The port rule ignores the destination, so a datagram to a private address on 3074 is a
  // candidate; the other two rules demand a public destination.
  return on_peer_port(in) || follows_relay_activity(in) || classified_high_port(in);
}

void UdpActivityRecords::record_relay(const asio::ip::address& source, base::Clock::time_point now) {
  // Keyed by address without port: all sockets on that address share the activity, and each new
  // relay packet restarts the 180 seconds.
  relay_.insert_or_assign(source, now);
}

bool UdpActivityRecords::recent_relay(const asio::ip::address& source, base::Clock::time_point now) const {
  auto it = relay_.find(source);
  // The age is tested here rather than left to sweep, so an expired record still in the map does
  // not count.
  return it != relay_.end() && now - it->second <= kRelayActivityTtl;
}

void UdpActivityRecords::record_candidate(const asio::ip::address& source, base::Clock::time_point now) {
  candidates_.insert_or_assign(source, now);
}

bool UdpActivityRecords::recent_candidate(const asio::ip::address& source, base::Clock::time_point now,
                                          std::chrono::seconds candidate_ttl) const {
  auto it = candidates_.find(source);
  return it != candidates_.end() && now - it->second <= candidate_ttl;
}

void UdpActivityRecords::sweep(base::Clock::time_point now, std::chrono::seconds candidate_ttl) {
  // Strictly older, the exact complement of the lookup's test: a record 180 seconds old is still
  // kept and still recent.
  std::erase_if(relay_, [now](const auto& entry) { return now - entry.second > kRelayActivityTtl; });
  std::erase_if(candidates_, [now, candidate_ttl](const auto& entry) { return now - entry.second > candidate_ttl; });
}

std::string relay_activity_line(const asio::ip::address& source, const asio::ip::udp::endpoint& target,
                                std::size_t payload_len, std::optional<std::uint32_t> assoc_id) {
  return "tun-udp: game P2P TURN/STUN activity observed: " + assoc_prefix(assoc_id) + "src_addr=" + source.to_string() +
         ", target=" + endpoint_text(target) + ", payload_len=" + std::to_string(payload_len) +
         ", recent_activity_scope=same_src_addr";
}

std::string candidate_decision_line(const asio::ip::address& source, const asio::ip::udp::endpoint& target,
                                    std::size_t payload_len, bool recent_activity, bool classified_as_game,
                                    std::optional<std::uint32_t> assoc_id) {
  return "tun-udp: game P2P dispatcher candidate decision: " + assoc_prefix(assoc_id) +
         "src_addr=" + source.to_string() + ", target=" + endpoint_text(target) +
         ", payload_len=" + std::to_string(payload_len) + ", recent_activity=" + text(recent_activity) +
         ", classified_as_game_p2p=" + text(classified_as_game);
}

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
  return base::SocketAddress{endpoint.address(), endpoint.port()}.to_string();
}

}  // namespace vorn::client
