// The association path of a TUN UDP flow: the UDP_ASSOCIATE stream opened
// with the flow's policy (dedicated for realtime, else the pools) and its
// failures in the flow's words, and the tunnel's datagrams back to the
// application.
#include <string>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/output.hpp"
#include "client/tunmode/flow_target.hpp"
#include "client/tunmode/udp_flow.hpp"

namespace vorn::client {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::optional<TunnelUdpAssociation>> UdpFlow::open_association(const std::string& upstream,
                                                                               bool dedicated) {
  static constexpr TunnelUdpAssociation::Labels kLabels{"tun-udp: open dedicated UDP_ASSOCIATE stream",
                                                        "tun-udp: open UDP_ASSOCIATE stream", "tun-udp"};
  using Streams = UdpAssociationPolicy::Streams;
  const UdpAssociationPolicy policy{dedicated ? Streams::Dedicated : Streams::Pooled, kUdpAssocReadyDeadline};
  auto opened = co_await TunnelUdpAssociation::open(ctx_->tunnels.get(), upstream, policy, kLabels);
  if (opened) co_return std::move(opened).value();
  const UdpAssociationOpenFailure& failed = opened.error();
  const std::string where = endpoint_text(first_.destination);
  const std::string target = " (target=" + where + ")";
  using Stage = UdpAssociationOpenFailure::Stage;
  switch (failed.stage) {
    case Stage::Stream:
      if (dedicated) {
        base::err_line("tun-udp: dedicated stream failed for " + where + " (" + failed.failure.text +
                       "); refusing shared-pool fallback for realtime UDP");
      } else {
        base::err_line(failed.failure.text);
      }
      break;
    case Stage::TimedOut:
      base::err_line("tun-udp: timed out waiting for UdpAssocReady after " +
                     std::to_string(kUdpAssocReadyDeadline.count()) + "s" + target +
                     " \xE2\x80\x94 server may not support UDP_ASSOCIATE or outbound UDP is blocked");
      break;
    case Stage::Closed: base::err_line("tun-udp: stream closed before UdpAssocReady" + target); break;
    case Stage::Undecodable:
      base::err_line("tun-udp: failed to decode UdpAssocReady" + target + ": " + failed.failure.text);
      break;
    case Stage::Unexpected:
      base::err_line("tun-udp: unexpected control frame waiting for UdpAssocReady" + target + ": " +
                     failed.failure.text);
      break;
  }
  co_return std::nullopt;
}

asio::awaitable<void> UdpFlow::association_downlink(TunnelUdpAssociation& association) {
  while (!ended_) {
    auto incoming = co_await association.receive();
    if (incoming.ended()) break;
    if (!incoming.datagram) continue;
    const auto* source = incoming.datagram->target.as_ipv4();
    const tun::Ipv4Endpoint from{source ? source->to_uint() : 0, incoming.datagram->port};
    deliver(from, incoming.datagram->payload);
  }
  end();
}

asio::awaitable<void> UdpFlow::run_association(TunnelUdpAssociation association) {
  replies_.remember(first_);
  co_await (uplink(association, nullptr) && association_downlink(association) && watch());
}

}  // namespace vorn::client
