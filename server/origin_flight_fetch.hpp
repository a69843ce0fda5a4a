// Reading the masquerade origin's flight: one TLS 1.3 handshake to the
// origin made by OpenSSL, offering what the tunnel client's hello offers
// (its suites in its order, its groups, signature schemes, ALPN and OCSP
// request), so the origin answers as it answers the tunnel client. Read at
// start-up, then again from time to time while the server runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "base/result.hpp"
#include "server/origin_flight.hpp"
#include "server/server_config.hpp"

namespace vorn::server {

// The handshake on a connected socket, for `server_name` (no SNI when
// empty or an IP literal), ended with a close_notify; `limit` bounds it.
// The stand-in key is made on `pool` (an RSA key takes a while).
asio::awaitable<base::Result<OriginFlight, std::string>> read_origin_flight(asio::ip::tcp::socket& socket,
                                                                            const std::string& server_name,
                                                                            std::chrono::seconds limit,
                                                                            asio::thread_pool& pool);

// Resolves and connects to `origin`, then reads its flight.
asio::awaitable<base::Result<OriginFlight, std::string>> fetch_origin_flight(asio::any_io_executor executor,
                                                                             MasqueradeOrigin origin,
                                                                             std::string server_name,
                                                                             std::chrono::seconds limit,
                                                                             asio::thread_pool& pool);

// The line a fetch leaves in the log, success or failure.
std::string origin_flight_line(const MasqueradeOrigin& origin, const base::Result<OriginFlight, std::string>& fetched);

// Reads the flight again into `holder` until `timer` is cancelled: after a
// failure in 1 s, doubling to 5 min; after a success in 6 hours (a renewed
// certificate shows within that). A failure keeps what was read before.
// `have_flight` says whether the read at start-up worked.
asio::awaitable<void> keep_origin_flight(std::shared_ptr<OriginFlightHolder> holder, MasqueradeOrigin origin,
                                         std::string server_name, std::chrono::seconds limit,
                                         std::shared_ptr<asio::thread_pool> pool,
                                         std::function<void(std::string_view)> log, bool have_flight,
                                         std::shared_ptr<asio::steady_timer> timer);

}  // namespace vorn::server
