// A UDP association opened on a multiplexed tunnel connection as the tests
// open one: the UdpAssociate request, then the server's ready answer with
// the association's id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "base/destination.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/mux_stream.hpp"
#include "cloak/vflow_codec.hpp"

namespace vorn::test {

struct OpenedAssociation {
  std::uint32_t id = 0;
  std::optional<cloak::MuxStream> stream;  // the association lives as long as it
  std::string error;                       // empty when it opened
};

inline asio::awaitable<OpenedAssociation> open_udp_association(cloak::MuxConnection mux) {
  OpenedAssociation out;
  const auto target = base::Destination::ipv4(asio::ip::address_v4::loopback());
  auto request = cloak::encode_request(cloak::VflowRequest::make(cloak::VflowCommand::UdpAssociate, target, 0));
  auto stream = co_await mux.open_stream(std::move(*request));
  if (!stream) {
    out.error = stream.error().message();
    co_return out;
  }
  auto first = co_await stream->read();
  if (!first.is_data()) {
    out.error = "no ready answer";
    co_return out;
  }
  auto ready = cloak::decode_control(first.chunk().bytes());
  if (!ready || !std::holds_alternative<cloak::UdpAssocReady>(*ready)) {
    out.error = "the first message is not the ready answer";
    co_return out;
  }
  out.id = std::get<cloak::UdpAssocReady>(*ready).assoc_id;
  out.stream.emplace(std::move(*stream));
  co_return out;
}

}  // namespace vorn::test
