#include "server/control_channel.hpp"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/use_tuple.hpp"
#include "cloak/caps_negotiation.hpp"
#include "cloak/vflow_codec.hpp"

namespace vorn::server {
namespace {

using base::use_tuple;
using cloak::kCapsV0;
constexpr std::uint32_t kCapsConfirmsConnect = 0x20;
// What the server lets one connection buffer unread, as the multiplexer does.
constexpr std::uint32_t kServerInflightBytes = 0x1000000;

// False means either that the frame did not encode or that the multiplexer did not take it;
// serve_control stops on it, send_first ignores it.
asio::awaitable<bool> send(cloak::MuxConnection& mux, const cloak::ControlFrame& frame) {
  auto encoded = cloak::encode_control(frame);
  if (!encoded) co_return false;
  base::Bytes bytes = std::move(encoded).value();
  auto sent = co_await mux.send_control(std::move(bytes));
  co_return static_cast<bool>(sent);
}

// The first stream-0 message, as the fault switches shape it.
asio::awaitable<void> send_first(ConnectionState& connection) {
  const ServerConfig& config = connection.context().config;
  if (config.faults.delay_caps_ms != 0) {
    asio::steady_timer delay(connection.strand(), std::chrono::milliseconds(config.faults.delay_caps_ms));
    auto [ec] = co_await delay.async_wait(use_tuple);
    (void)ec;
  }
  // Only the opening message is skipped: serve_control still enters its loop and answers the
  // client.
  if (config.faults.withhold_caps) co_return;
  cloak::ControlFrame first = server_caps(config);
  if (config.faults.wrong_first_control) first = cloak::HeartbeatPong{};
  co_await send(connection.mux(), first);
}

}  // namespace

cloak::Caps server_caps(const ServerConfig& config) {
  cloak::Caps caps;
  caps.version = 0;
  caps.flags = kCapsV0 | (config.advertise_connect_confirmation ? kCapsConfirmsConnect : 0) |
               (config.stream_flow_control ? cloak::kCapsStreamWindows : 0) |
               (config.native_udp_reply_copies ? cloak::kCapsNativeReplyCopies : 0) |
               (config.native_udp_probe ? cloak::kCapsUdpProbe : 0);
  caps.max_streams = static_cast<std::uint16_t>(kServerStreamLimit);
  caps.max_inflight_bytes = kServerInflightBytes;
  caps.hop_count = 1;
  return caps;
}

asio::awaitable<void> serve_control(std::shared_ptr<ConnectionState> connection) {
  co_await send_first(*connection);
  const bool answer_pings = !connection->context().config.faults.ignore_heartbeats;
  bool client_caps_seen = false;
  for (;;) {
    auto message = co_await connection->mux().recv_control();
    if (!message) co_return;
    auto frame = cloak::decode_control(*message);
    if (!frame) {
      connection->context().log_throttled("control frame",
                                          connection->who() + " control frame dropped: " + frame.error().message());
      continue;
    }
    if (const auto* ping = std::get_if<cloak::HeartbeatPing>(&*frame)) {
      if (!answer_pings) continue;
      const cloak::ControlFrame pong = cloak::HeartbeatPong{ping->token};
      if (!co_await send(connection->mux(), pong)) co_return;
    } else if (const auto* caps = std::get_if<cloak::Caps>(&*frame)) {
      if (client_caps_seen) continue;
      client_caps_seen = true;
      if (caps->version != 0 || (caps->flags & kCapsV0) == 0)
        connection->log("client Caps violate v0: " + cloak::describe_control(*frame));
      // Taken only when offered: a client cannot ask for what we never said.
      if ((caps->flags & cloak::kCapsNativeReplyCopies) && connection->context().config.native_udp_reply_copies)
        connection->copy_native_replies();
    } else if (const auto* close = std::get_if<cloak::AssocClose>(&*frame)) {
      connection->close_association(close->assoc_id);
    }
  }
}

}  // namespace vorn::server
