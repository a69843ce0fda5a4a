// The HTTP proxy side of the local proxy port: one request head read under a
// 5-second deadline, then CONNECT or a plain request carried direct, refused
// or through a tunnel. After a CONNECT every byte is relayed as is; a plain
// request is its connection's only one (http_one_request.hpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/failure.hpp"
#include "base/result.hpp"
#include "client/inbound/socks5_server.hpp"

namespace vorn::client {

namespace http_responses {
inline constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kTimeout = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
}  // namespace http_responses

asio::awaitable<base::Status<base::Failure>> serve_http_proxy(std::shared_ptr<ProxyContext> ctx,
                                                              asio::ip::tcp::socket& socket);

}  // namespace vorn::client
