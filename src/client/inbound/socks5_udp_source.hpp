// Which datagrams on a SOCKS5 UDP relay socket belong to the association.
// RFC 1928 lets the client name the address and port it will send from in
// its UDP ASSOCIATE request; whatever it leaves as zero is learnt from the
// first datagram, which must come from the client's own host. From then on
// only that one source is served. Pure logic, no I/O.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "base/destination.hpp"

namespace vorn::client::socks5 {

class UdpSourceFilter {
 public:
  // `named`/`named_port`: DST.ADDR and DST.PORT of the request. `tcp_peer`
  // and `tcp_local`: the two ends of the client's TCP connection.
  UdpSourceFilter(const base::Destination& named, std::uint16_t named_port, const asio::ip::address& tcp_peer,
                  const asio::ip::address& tcp_local);

  // True when the datagram is the client's; the first one accepted fixes
  // the source for the rest of the association.
  bool accept(const asio::ip::udp::endpoint& from);

  // The source replies go to, once known.
  const std::optional<asio::ip::udp::endpoint>& client() const { return client_; }

 private:
  bool from_client_host(const asio::ip::address& ip) const;

  std::optional<asio::ip::address> named_ip_;
  std::uint16_t named_port_ = 0;
  asio::ip::address peer_;
  bool peer_is_local_ = false;  // the TCP client runs on this machine
  std::optional<asio::ip::udp::endpoint> client_;
};

}  // namespace vorn::client::socks5
