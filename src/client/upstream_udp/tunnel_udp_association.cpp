#include "client/upstream_udp/tunnel_udp_association.hpp"

#include "base/output.hpp"
#include "base/transport_counters.hpp"
#include "cloak/mux_failure.hpp"
#include "cloak/vflow_codec.hpp"

namespace vorn::client {
namespace {

using Policy = UdpAssociationPolicy;
using OpenFailure = UdpAssociationOpenFailure;

asio::awaitable<TunnelOpenResult> open_stream(TunnelOpener* tunnels, const std::string& id, Policy::Streams streams,
                                              const TunnelUdpAssociation::Labels& labels) {
  auto request = cloak::VflowRequest::make(cloak::VflowCommand::UdpAssociate,
                                           base::Destination::ipv4(asio::ip::address_v4::any()), 0);
  if (streams == Policy::Streams::Pooled)
    co_return co_await open_tunnel(tunnels, TunnelKind::Pooled, std::string(labels.pooled), id, std::move(request));
  auto dedicated = co_await open_tunnel(tunnels, TunnelKind::Dedicated, std::string(labels.dedicated), id, request);
  if (dedicated || streams == Policy::Streams::Dedicated) co_return dedicated;
  base::err_line(std::string(labels.log_prefix) + ": dedicated UDP_ASSOCIATE stream failed (" + dedicated.error().text +
                 "); falling back to shared pool");
  co_return co_await open_tunnel(tunnels, TunnelKind::Pooled, std::string(labels.pooled), id, std::move(request));
}

// The stream's first message must be UdpAssocReady, within the deadline.
asio::awaitable<base::Result<std::uint32_t, OpenFailure>> await_ready(cloak::MuxStream& stream,
                                                                      std::chrono::steady_clock::duration deadline) {
  auto first = co_await stream.read_within(deadline);
  if (!first) co_return base::fail(OpenFailure{OpenFailure::Stage::TimedOut, base::Failure("no answer")});
  if (!first->is_data()) co_return base::fail(OpenFailure{OpenFailure::Stage::Closed, base::Failure("stream ended")});
  auto frame = cloak::decode_control(first->chunk().bytes());
  if (!frame)
    co_return base::fail(OpenFailure{OpenFailure::Stage::Undecodable, base::Failure(frame.error().message())});
  if (auto* ready = std::get_if<cloak::UdpAssocReady>(&*frame)) co_return ready->assoc_id;
  co_return base::fail(OpenFailure{OpenFailure::Stage::Unexpected, base::Failure(cloak::describe_control(*frame))});
}

}  // namespace

asio::awaitable<base::Result<TunnelUdpAssociation, UdpAssociationOpenFailure>> TunnelUdpAssociation::open(
    TunnelOpener* tunnels, std::string upstream_id, const UdpAssociationPolicy& policy, const Labels& labels) {
  auto opened = co_await open_stream(tunnels, upstream_id, policy.streams, labels);
  if (!opened) co_return base::fail(OpenFailure{OpenFailure::Stage::Stream, std::move(opened).error()});
  TunnelStream tunnel = std::move(opened).value();
  auto ready = co_await await_ready(tunnel.stream, policy.ready_deadline);
  if (!ready) co_return base::fail(std::move(ready).error());
  co_return TunnelUdpAssociation(std::move(tunnel), *ready);
}

asio::awaitable<std::optional<base::Failure>> TunnelUdpAssociation::send(const base::Destination& target,
                                                                         std::uint16_t port, base::ByteSpan payload) {
  // Encoded straight into the buffer the stream takes over: one copy of the payload.
  base::Bytes frame;
  frame.reserve(4 + 1 + 256 + 4 + payload.size());
  auto encoded = cloak::encode_datagram_into(frame, id_, target, port, payload);
  if (!encoded) {
    if (encoded.error().kind == cloak::VflowError::Kind::DatagramPayloadTooLarge) co_return std::nullopt;
    co_return base::Failure(encoded.error().message());
  }
  auto sent = co_await tunnel_.stream.write(std::move(frame));
  if (!sent) co_return cloak::mux_failure(sent.error());
  base::transport_counters().add(base::Counter::data_bytes_sent, payload.size());
  co_return std::nullopt;
}

asio::awaitable<TunnelUdpAssociation::Incoming> TunnelUdpAssociation::receive() {
  auto next = co_await tunnel_.stream.read();
  Incoming in;
  if (!next.is_data()) co_return in;
  in.chunk.emplace(std::move(next.chunk()));
  if (auto frame = cloak::decode_datagram_view(in.chunk->bytes())) in.datagram.emplace(std::move(*frame));
  co_return in;
}

asio::awaitable<void> TunnelUdpAssociation::finish() { (void)co_await tunnel_.stream.shutdown_write(); }

}  // namespace vorn::client
