#include "client/upstream_udp/udp_prober.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "base/output.hpp"
#include "base/use_tuple.hpp"
#include "client/upstream_udp/native_udp_channel.hpp"
#include "client/upstream_udp/tunnel_udp_association.hpp"
#include "cloak/caps_negotiation.hpp"

namespace vorn::client {
namespace {

using namespace asio::experimental::awaitable_operators;
using base::use_tuple;

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The probe's association must be on its own upstream: the fallback would
// measure another server under this one's name.
class OwnPoolOnly final : public TunnelOpener {
 public:
  explicit OwnPoolOnly(PoolMap& pools) : pools_(pools) {}
  asio::awaitable<TunnelOpenResult> open_with_fallback(std::string label, std::string upstream_id,
                                                       cloak::VflowRequest request) override {
    co_return co_await pools_.open_pooled(std::move(label), std::move(upstream_id), std::move(request));
  }
  asio::awaitable<TunnelOpenResult> open_dedicated_with_fallback(std::string label, std::string upstream_id,
                                                                 cloak::VflowRequest request) override {
    co_return co_await pools_.open_pooled(std::move(label), std::move(upstream_id), std::move(request));
  }
  asio::awaitable<TunnelOpenResult> open_pooled(std::string label, std::string upstream_id,
                                                cloak::VflowRequest request) override {
    co_return co_await pools_.open_pooled(std::move(label), std::move(upstream_id), std::move(request));
  }
  asio::awaitable<void> record_failure(std::string upstream_id) override {
    co_await pools_.record_failure(std::move(upstream_id));
  }
  bool has_pool(const std::string& upstream_id) const override { return pools_.has_pool(upstream_id); }

 private:
  PoolMap& pools_;
};

// One association's probing: ends when its stream ends.
struct ProbeSession {
  ProbeSession(TunnelUdpAssociation a, std::unique_ptr<NativeUdpChannel> c, UpstreamQuality& quality,
               asio::any_io_executor executor)
      : association(std::move(a)), channel(std::move(c)), ledger(quality), timer(std::move(executor)) {}
  TunnelUdpAssociation association;
  std::unique_ptr<NativeUdpChannel> channel;
  UdpProbeLedger ledger;
  asio::steady_timer timer;
  base::Bytes payload;  // reused
  bool ended = false;
};

asio::awaitable<void> send_probes(ProbeSession& s, std::chrono::milliseconds interval) {
  const base::Destination target = cloak::udp_probe_target();
  while (!s.ended) {
    const cloak::UdpProbeStamp stamp = s.ledger.next(now_us());
    cloak::put_udp_probe(s.payload, stamp);
    // A failed send is a probe without an answer: the ledger counts it.
    auto failed = co_await s.channel->send(s.association.id(), target, 0, s.payload);
    (void)failed;
    s.timer.expires_after(interval);
    auto [ec] = co_await s.timer.async_wait(use_tuple);
    (void)ec;
  }
}

asio::awaitable<void> take_answers(ProbeSession& s) {
  for (;;) {
    auto reply = co_await s.channel->receive(s.association.id());
    if (!reply) co_return;
    if (!cloak::is_udp_probe(reply->source, reply->port)) continue;
    if (auto stamp = cloak::read_udp_probe(reply->payload)) s.ledger.answered(*stamp, now_us());
  }
}

// Nothing comes on the stream for probes; its end is the session's.
asio::awaitable<void> watch_association(ProbeSession& s) {
  for (;;) {
    auto in = co_await s.association.receive();
    if (in.ended()) break;
  }
  s.ended = true;
  s.channel->close();
  s.timer.cancel();
}

asio::awaitable<void> probe_upstream(std::shared_ptr<PoolMap> pools, std::shared_ptr<UpstreamPool> pool,
                                     asio::ip::udp::endpoint server, std::chrono::milliseconds interval) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  OwnPoolOnly opener(*pools);
  const TunnelUdpAssociation::Labels labels{"native UDP probe", "native UDP probe", "native UDP probe"};
  bool failing = false;
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(use_tuple);
    (void)ec;
    // Only a server seen to offer probes gets an association for them.
    const auto flags = pool->agreed_flags();
    if (!flags || (*flags & cloak::kCapsUdpProbe) == 0) continue;
    auto opened = co_await TunnelUdpAssociation::open(&opener, pool->id(), UdpAssociationPolicy{}, labels);
    if (!opened) {
      if (!failing)
        base::err_line("upstream `" + pool->id() +
                       "`: native UDP probe: no association: " + opened.error().failure.text);
      failing = true;
      continue;
    }
    if ((opened->caps().flags & cloak::kCapsUdpProbe) == 0) continue;
    auto channel = NativeUdpChannel::open(executor, server, pool->upstream().uuid);
    if (!channel) {
      if (!failing) base::err_line("upstream `" + pool->id() + "`: native UDP probe: " + channel.error());
      failing = true;
      continue;
    }
    failing = false;
    ProbeSession session(std::move(opened).value(), std::move(channel).value(), pool->udp_quality(), executor);
    co_await (send_probes(session, interval) && take_answers(session) && watch_association(session));
  }
}

}  // namespace

cloak::UdpProbeStamp UdpProbeLedger::next(std::uint64_t now) {
  if (outstanding_) quality_.record_loss();
  outstanding_ = cloak::UdpProbeStamp{++sequence_, now};
  return *outstanding_;
}

void UdpProbeLedger::answered(const cloak::UdpProbeStamp& stamp, std::uint64_t now) {
  // Only the probe still out, with the send time it left with: anything
  // else is late, repeated or not ours.
  if (!outstanding_ || stamp != *outstanding_ || now < stamp.sent_us) return;
  outstanding_.reset();
  quality_.record_answer(static_cast<double>(now - stamp.sent_us) / 1000.0);
}

void start_udp_prober(asio::any_io_executor executor, std::shared_ptr<PoolMap> pools,
                      std::chrono::milliseconds interval) {
  for (const auto& pool : pools->pools()) {
    if (!pool->config().native_udp_enabled) return;
    auto server = native_udp_endpoint(pool->config(), pool->id());
    if (!server) continue;
    asio::co_spawn(asio::make_strand(executor), probe_upstream(pools, pool, *server, interval), asio::detached);
  }
}

}  // namespace vorn::client
