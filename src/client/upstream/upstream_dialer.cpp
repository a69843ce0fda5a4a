#include "client/upstream/upstream_dialer.hpp"

#include <algorithm>
#include <cmath>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/bounded_task.hpp"
#include "base/file_read.hpp"
#include "base/hex.hpp"
#include "base/output.hpp"
#include "base/transport_counters.hpp"
#include "client/dns_bootstrap/upstream_bootstrap.hpp"
#include "cloak/caps_exchange.hpp"
#include "cloak/caps_negotiation.hpp"
#include "crypto/random.hpp"
#include "crypto/uuid.hpp"
#include "dns/server_address.hpp"

namespace vorn::client {
namespace {

using steady = std::chrono::steady_clock;
using TransportResult = base::Result<cloak::TunnelTransport, std::string>;

// Reduces the transport's error to its text, the error type ParamsConnector asks for. The
// parameters come by value because the coroutine's body runs only once awaited, when a caller's
// temporary could be gone.
asio::awaitable<TransportResult> connect_with_text(cloak::TransportParams params, const base::Clock* clock) {
  auto task = cloak::connect_transport(std::move(params), *clock);
  auto result = co_await std::move(task);
  if (!result) co_return base::fail(result.error().message());
  co_return std::move(result).value();
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. All bits set
// gives 1 - 2^-53, so the result never reaches 1; the top bit alone gives 0.5.
double random_fraction() {
  std::uint64_t bits = 0;
  crypto::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&bits), sizeof bits));
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

bool is_reality(const UpstreamConfig& u) { return u.mode == "reality"; }

std::chrono::steady_clock::duration time_left(steady::time_point deadline) {
  auto now = steady::now();
  return deadline > now ? deadline - now : steady::duration::zero();
}

}  // namespace

// The connector and its copies hold only a pointer to the clock, which must outlive them all.
ParamsConnector network_connector(const base::Clock& clock) {
  const base::Clock* c = &clock;
  return [c](cloak::TransportParams params) { return connect_with_text(std::move(params), c); };
}

// The integer terms give R = 3600 a base of 2700 s. With u = 0.5 the spread is floor(3600 * 0.5 *
// 0.5) = 900, so the age is 3600 s; with u = 0 it is 2700 s. A small R meets the floor: 20 gives
// at most 15 + 10 = 25, raised to 30.
std::optional<std::chrono::seconds> draw_retire_after(std::uint64_t rotation_secs, double u) {
  if (rotation_secs == 0) return std::nullopt;
  // Beyond any process life; keeps the arithmetic far from overflow.
  const std::uint64_t r = std::min<std::uint64_t>(rotation_secs, 100ull * 365 * 24 * 3600);
  const auto spread = static_cast<std::uint64_t>(std::floor(static_cast<double>(r) * 0.5 * std::clamp(u, 0.0, 1.0)));
  const std::uint64_t secs = std::max<std::uint64_t>(r - r / 4 + std::min(spread, r / 2), 30);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

UpstreamDialer::UpstreamDialer(UpstreamConfig upstream, std::shared_ptr<const ClientConfig> config,
                               std::shared_ptr<dns::DnsLookup> lookup, asio::any_io_executor executor,
                               ParamsConnector connect, DialTimings timings, base::Clock& clock)
    : upstream_(std::move(upstream)),
      config_(std::move(config)),
      lookup_(std::move(lookup)),
      executor_(std::move(executor)),
      connect_(std::move(connect)),
      timings_(timings),
      clock_(clock) {}

asio::awaitable<DialResult> UpstreamDialer::dial() const {
  // The round's attempts, timers and cancellation must share one strand;
  // the connection's socket and dispatcher stay on its worker, and the
  // flows on it move there (relay_tunnel_beside_connection).
  asio::any_io_executor strand = co_await asio::this_coro::executor;
  strand = place_ ? place_() : asio::make_strand(strand);
  auto task = asio::co_spawn(strand, dial_on_strand(), asio::use_awaitable);
  auto result = co_await std::move(task);
  if (is_reality(upstream_)) {
    base::transport_counters().add(result ? base::Counter::reality_handshakes_ok
                                          : base::Counter::reality_handshakes_failed);
  }
  co_return result;
}

// Fills in all that is the same for each address; `server` is left for dial_on_strand to set per
// attempt. Nothing here touches the network, so a bad uuid or key fails before any lookup.
base::Result<cloak::TransportParams, std::string> UpstreamDialer::dial_params() const {
  cloak::TransportParams params;
  const bool reality = is_reality(upstream_);
  params.server_name = reality ? upstream_.masquerade_domain.value_or(std::string()) : upstream_.sni;
  auto uuid = crypto::parse_uuid(upstream_.uuid);
  if (!uuid) return base::fail(std::string(uuid.error().message()));
  params.uuid = *uuid;
  params.reality = reality;
  if (reality) {
    const std::string key = upstream_.reality_public_key.value_or(std::string());
    if (!base::decode_hex(key, params.reality_public_key))
      return base::fail("upstream `" + upstream_.id + "`: `reality_public_key` is not valid hex");
  }
  if (upstream_.trusted_cert_der_path) {
    // Read on every dial, so a replaced certificate takes effect without a restart.
    const std::string& path = *upstream_.trusted_cert_der_path;
    auto der = base::read_whole_file(path);
    if (!der) return base::fail("failed to read trusted_cert_der_path `" + path + "`: " + der.error().text());
    params.certificate_mode = cloak::CertificateMode::TrustedCertificate;
    params.trusted_certificate = base::Bytes(der->begin(), der->end());
  } else {
    // `verify_cert` counts only when no certificate path is set.
    params.certificate_mode =
        upstream_.verify_cert ? cloak::CertificateMode::BuiltInRoots : cloak::CertificateMode::None;
  }
  return params;
}

asio::awaitable<DialResult> UpstreamDialer::dial_on_strand() const {
  base::transport_counters().add(base::Counter::reconnect_attempts);
  const std::string& id = upstream_.id;
  auto params = dial_params();
  if (!params) co_return base::fail(std::move(params).error());
  const auto deadline = steady::now() + timings_.deadline;

  ParamsConnector connect = connect_;
  cloak::TransportParams base_params = std::move(params).value();
  TransportConnector per_address = [connect, base_params](asio::ip::tcp::endpoint endpoint) {
    cloak::TransportParams p = base_params;
    p.server = endpoint;
    return connect(std::move(p));
  };

  // First round: the pinned addresses, or a lookup now.
  const bool pinned = !upstream_.pinned_addresses.empty();
  std::vector<base::SocketAddress> candidates = upstream_.pinned_addresses;
  if (!pinned) {
    auto task = base::run_bounded(dns::upstream_addresses(upstream_.server, {}, *lookup_), time_left(deadline));
    auto outcome = co_await std::move(task);
    std::optional<dns::ServerAddressResult>& resolved = outcome.value;
    if (outcome.timed_out || !resolved) co_return base::fail(deadline_exceeded_text(id));
    if (!*resolved) co_return base::fail(std::move(resolved->error().message));
    candidates = std::move(**resolved);
  }
  std::string first_label = "resolved";
  auto first_round = run_connection_round(id, first_label, candidates, per_address, deadline, timings_.round);
  auto round = co_await std::move(first_round);

  if (!round && pinned) {
    base::err_line("upstream `" + id + "`: all " + std::to_string(candidates.size()) +
                   " pinned IP(s) failed \u2014 performing fresh DNS lookup");
    if (steady::now() >= deadline) co_return base::fail(std::move(round).error());
    auto task = base::run_bounded(dns::resolve_server_address(upstream_.server, *lookup_), time_left(deadline));
    auto outcome = co_await std::move(task);
    std::optional<dns::ServerAddressResult>& fresh = outcome.value;
    if (outcome.timed_out || !fresh) co_return base::fail(deadline_exceeded_text(id));
    if (!*fresh) {
      co_return base::fail("server address `" + upstream_.server + "` did not resolve: " + fresh->error().message);
    }
    std::vector<base::SocketAddress> fresh_candidates;
    for (const auto& addr : **fresh) {
      if (std::find(candidates.begin(), candidates.end(), addr) == candidates.end()) fresh_candidates.push_back(addr);
    }
    // Nothing new to try: the first round's failure is the real cause.
    if (fresh_candidates.empty()) {
      co_return base::fail("upstream `" + id + "`: fresh DNS produced no new addresses (first round: " + round.error() +
                           ")");
    }
    std::string fresh_label = "fresh DNS";
    auto second_round = run_connection_round(id, fresh_label, fresh_candidates, per_address, deadline, timings_.round);
    round = co_await std::move(second_round);
    if (round) base::err_line("upstream `" + id + "`: fresh DNS connected");
  }
  if (!round) co_return base::fail(std::move(round).error());

  const std::size_t stream_limit = stream_limit_ ? stream_limit_ : config_->pool_max_streams_per_conn;
  cloak::MuxConnection mux = cloak::start_mux(std::move(round->transport), stream_limit);
  // A peer that never sends its Caps must not hold the dial past its deadline.
  const std::uint32_t wanted = config_->native_udp_duplicate ? cloak::kCapsNativeReplyCopies : 0;
  auto exchange = base::run_bounded(cloak::exchange_caps(mux, wanted), time_left(deadline));
  auto outcome = co_await std::move(exchange);
  std::optional<base::Result<cloak::Caps, base::Failure>>& caps = outcome.value;
  if (outcome.timed_out || !caps) co_return base::fail(deadline_exceeded_text(id));
  if (!*caps) co_return base::fail(std::move(*caps).error());

  auto retire_after = draw_retire_after(config_->session_rotation_secs, random_fraction());
  auto conn = std::make_shared<PooledConnection>(std::move(mux), **caps, clock_.now(), retire_after);
  conn->mux_stream_limit = stream_limit;
  conn->heartbeat = start_heartbeat(executor_, conn, id, timings_.heartbeat, quality_);
  co_return conn;
}

}  // namespace vorn::client
