// The peers of the vorn-server end-to-end tests: the real server process
// (standard mode with a throw-away CA, or reality mode with a fresh key),
// a client made of the cloak library's own parts, and loopback targets (TCP
// echo, TCP answer-after-EOF, UDP echo) run on the client's io_context.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "child_process.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/transport.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::test {

inline constexpr std::string_view kUser = "6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13";
// A second user the server also admits.
inline constexpr std::string_view kOtherUser = "0b5e8f2a-7c1d-4e93-8a60-f2d4c9b1a7e5";

enum class ServerMode { Standard, Reality };

// vorn-server started with `top` added to the top-level keys and `faults`
// as its [faults] table; stopped with the object. The targets of these
// tests are on loopback, so both target-policy switches are on unless `top`
// sets either. A nonzero `descriptors` runs it under that RLIMIT_NOFILE.
class ServerUnderTest {
 public:
  ServerUnderTest(ServerMode mode, const std::string& top = {}, const std::string& faults = {},
                  unsigned descriptors = 0);

  cloak::TransportParams params() const { return params_; }
  std::uint16_t port() const { return port_; }
  // Reads the server's standard error until a line holds `text`; the line,
  // or nullopt when the server says nothing more for a while.
  std::optional<std::string> wait_for_line(std::string_view text);
  // How many lines holding `text` the server prints within `limit`.
  std::size_t count_lines(std::string_view text, std::chrono::milliseconds limit);
  pid_t pid() const { return process_->pid(); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  cloak::TransportParams params_;
};

// A connection as the client makes it: transport, multiplexer and, when
// asked, the capability exchange.
struct Dialed {
  std::optional<cloak::MuxConnection> mux;
  std::optional<cloak::Caps> caps;
  std::string error;
};
// `wanted`: our own optional Caps bits to ask for (cloak::client_caps).
asio::awaitable<Dialed> dial(cloak::TransportParams params, bool exchange_caps, std::uint32_t wanted = 0);

// The client's runtime: an io_context on two threads, with the targets.
class ClientSide {
 public:
  ClientSide();
  ~ClientSide();

  asio::io_context& io() { return io_; }
  asio::ip::tcp::endpoint echo() const { return echo_.local_endpoint(); }
  // Reads to EOF, then answers "got N bytes" and closes.
  asio::ip::tcp::endpoint answer_after_eof() const { return answer_.local_endpoint(); }
  asio::ip::udp::endpoint udp_echo() const { return udp_echo_.local_endpoint(); }
  // Accepts and at once aborts the connection (RST).
  asio::ip::tcp::endpoint resetter() const { return resetter_.local_endpoint(); }
  // Bytes the echo target has taken in, over all its connections.
  std::uint64_t echo_received() const { return echo_received_->load(); }

  // Runs a task here and waits for it (a minute at most).
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      throw std::runtime_error("client task did not finish");
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor echo_;
  asio::ip::tcp::acceptor answer_;
  asio::ip::tcp::acceptor resetter_;
  asio::ip::udp::socket udp_echo_;
  std::shared_ptr<std::atomic<std::uint64_t>> echo_received_;
  std::thread threads_[2];
};

// The authority behind the standard-mode server's certificate, PEM.
std::string server_ca_pem();

// A Connect request for the target.
base::Bytes connect_request(const base::Destination& target, std::uint16_t port, base::Bytes initial = {});
base::Destination loopback_v4();

// The text a client reads from a stream the server reset.
std::string reset_text();

}  // namespace vorn::test
