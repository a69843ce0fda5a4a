#include "client/relay/tun_relays.hpp"

#include "client/relay/direct_connect_body.hpp"
#include "client/relay/tunnel_relay_body.hpp"

namespace vorn::client {

template asio::awaitable<DirectStatus> relay_tunnel(tun::TunTcpStream&, cloak::MuxStream&,
                                                    std::optional<TunnelFirstMessage>, AppInput);
template asio::awaitable<DirectStatus> connect_direct(asio::any_io_executor, const base::Destination&, std::uint16_t,
                                                      tun::TunTcpStream&, base::Bytes);
template asio::awaitable<DirectStatus> relay_direct(tun::TunTcpStream&, asio::ip::tcp::socket&);

}  // namespace vorn::client
