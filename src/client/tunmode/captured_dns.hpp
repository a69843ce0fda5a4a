// DNS that the adapter captures on port 53, whatever server a program
// addressed (a hard-coded 8.8.8.8 included), is answered here by the split
// resolver, as the adapter's own DNS would be: the rules hold for every name
// a program asks about. The resolver's own upstream queries pass untouched.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/failure.hpp"
#include "base/result.hpp"
#include "client/tunmode/tun_context.hpp"
#include "tun/ingress_loop.hpp"
#include "tun/tun_tcp_stream.hpp"

namespace vorn::client {

inline constexpr std::uint16_t kDnsPort = 53;

// True when the resolver answers this captured UDP datagram or TCP flow.
bool is_captured_dns(const TunContext& ctx, const tun::Ipv4Endpoint& application, const tun::Ipv4Endpoint& remote);

// Answers one datagram on a task of its own on `executor`; the reply comes
// from the address the program sent to.
void answer_captured_dns_datagram(asio::any_io_executor executor, std::shared_ptr<const TunContext> ctx,
                                  tun::UdpIngressItem item);

// Serves length-prefixed queries on a captured TCP connection until the
// program closes it, sends a bad length or stays silent for 5 s.
asio::awaitable<base::Status<base::Failure>> serve_captured_dns_tcp(const TunContext& ctx, tun::TunTcpStream& stream);

}  // namespace vorn::client
