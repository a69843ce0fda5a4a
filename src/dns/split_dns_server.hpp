// The split-DNS listeners: one UDP socket and one TCP listener on the same
// address, each query handled in its own task by a SplitDnsResolver. The
// UDP side is restarted by a supervisor; TCP is optional (bind may fail).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "dns/line_sink.hpp"
#include "dns/split_dns_resolver.hpp"

namespace vorn::dns {

struct DnsStartError {
  std::string message;
};

class SplitDnsServer : public std::enable_shared_from_this<SplitDnsServer> {
 public:
  static constexpr std::size_t kMaxTcpMessage = 8192;
  static constexpr std::chrono::seconds kTcpReadTimeout{5};

  // Parses `listen`, binds UDP (an error) and TCP (on failure a
  // "TCP listener disabled" line to `err`, then UDP alone).
  static base::Result<std::shared_ptr<SplitDnsServer>, DnsStartError> bind(
      asio::any_io_executor executor, std::string_view listen, std::shared_ptr<const SplitDnsResolver> resolver,
      LineSink err = {});

  // Prints the listening line to `out` (stdout by default) and starts
  // serving. Diagnostics go to the sink given to bind.
  void start(LineSink out = {});
  // Ends both listeners; queries already being answered finish on their own.
  void stop();

  base::SocketAddress udp_address() const { return udp_address_; }
  bool has_tcp() const { return tcp_.has_value(); }

  SplitDnsServer(asio::any_io_executor executor, std::shared_ptr<const SplitDnsResolver> resolver,
                 std::string listen_text, LineSink err);

 private:
  asio::awaitable<void> supervise_udp();
  asio::awaitable<asio::error_code> serve_udp();
  asio::awaitable<void> answer_datagram(base::Bytes request, asio::ip::udp::endpoint from);
  asio::awaitable<void> serve_tcp();
  asio::awaitable<void> serve_tcp_connection(asio::ip::tcp::socket socket);

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> udp_strand_;
  asio::strand<asio::any_io_executor> tcp_strand_;
  std::shared_ptr<const SplitDnsResolver> resolver_;
  std::string listen_text_;
  LineSink err_;
  asio::ip::udp::socket udp_;
  std::optional<asio::ip::tcp::acceptor> tcp_;
  base::SocketAddress udp_address_;
  std::atomic<bool> stopped_{false};
};

}  // namespace vorn::dns
