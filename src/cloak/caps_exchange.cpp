#include "cloak/caps_exchange.hpp"

#include "cloak/caps_negotiation.hpp"
#include "cloak/mux_failure.hpp"
#include "cloak/vflow_codec.hpp"

namespace vorn::cloak {

asio::awaitable<base::Result<Caps, base::Failure>> exchange_caps(MuxConnection& connection, std::uint32_t wanted) {
  auto first = co_await connection.recv_control();
  if (!first) co_return base::fail(std::string("connection closed before CAPS"));
  auto negotiated = negotiate_caps(*first, wanted);
  if (!negotiated) co_return base::fail(base::Failure(std::move(negotiated).error()));
  // Switched on before our Caps leave: no stream exists yet, and the server
  // switches when it reads them, ahead of any OPEN behind them.
  if (negotiated->flags & kCapsStreamWindows) connection.use_stream_windows();
  auto mine = encode_control(client_caps(negotiated->flags, wanted));
  if (!mine) co_return base::fail(mine.error().message());
  base::Bytes frame = std::move(mine).value();
  if (auto st = co_await connection.send_control(std::move(frame)); !st) co_return base::fail(mux_failure(st.error()));
  co_return std::move(negotiated).value();
}

}  // namespace vorn::cloak
