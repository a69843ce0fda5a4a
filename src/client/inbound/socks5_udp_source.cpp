#include "client/inbound/socks5_udp_source.hpp"

#include "base/socket_address.hpp"

namespace vorn::client::socks5 {
namespace {

// A name or an all-zero address says nothing about the source.
std::optional<asio::ip::address> named_address(const base::Destination& target) {
  asio::ip::address ip;
  switch (target.kind()) {
    case base::Destination::Kind::Ipv4: ip = std::get<asio::ip::address_v4>(target.value); break;
    case base::Destination::Kind::Ipv6: ip = std::get<asio::ip::address_v6>(target.value); break;
    case base::Destination::Kind::Domain: return std::nullopt;
  }
  ip = base::unmapped(ip);
  if (ip.is_unspecified()) return std::nullopt;
  return ip;
}

}  // namespace

UdpSourceFilter::UdpSourceFilter(const base::Destination& named, std::uint16_t named_port,
                                 const asio::ip::address& tcp_peer, const asio::ip::address& tcp_local)
    : named_ip_(named_address(named)), named_port_(named_port), peer_(base::unmapped(tcp_peer)) {
  // A client that reached a wildcard listener through one of this machine's
  // own addresses connects from that same address.
  peer_is_local_ = base::is_loopback(peer_) || peer_ == base::unmapped(tcp_local);
}

bool UdpSourceFilter::from_client_host(const asio::ip::address& ip) const {
  // A client on this machine may send from any loopback address, whatever
  // address (IPv4, IPv6 or not loopback at all) its TCP connection used.
  return ip == peer_ || (peer_is_local_ && base::is_loopback(ip));
}

bool UdpSourceFilter::accept(const asio::ip::udp::endpoint& from) {
  const asio::ip::udp::endpoint source(base::unmapped(from.address()), from.port());
  if (client_) return source == *client_;
  if (named_port_ != 0 && source.port() != named_port_) return false;
  if (named_ip_ ? source.address() != *named_ip_ : !from_client_host(source.address())) return false;
  client_ = source;
  return true;
}

}  // namespace vorn::client::socks5
