// The running client and the reference server in standard mode on loopback,
// with an HTTP/1.0 origin behind them: the rig of the tests that carry whole
// flows through the tunnel path.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "child_process.hpp"

namespace vorn::test {

inline const std::string kClient = VORN_BINARY_DIR "/vorn-client";
inline const std::string kServer = VORN_BINARY_DIR "/vorn-server";
inline const std::string kUuid = "6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13";

std::string bytes(std::initializer_list<int> list);

// The body served for /N: N bytes of a pattern that shows misplaced bytes.
std::string body_of(std::size_t n);

// An HTTP/1.0 origin on loopback: GET /N answers with body_of(N); any
// number of connections, one thread each.
class Origin {
 public:
  Origin();
  ~Origin();
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_loop();

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// The reference server and the client, started for one test or suite.
// `server_extra` and `client_extra` are appended to their configurations;
// the client's proxy port listens on `listen`.
class Rig {
 public:
  explicit Rig(const std::string& server_extra = "", const std::string& client_extra = "",
               const std::string& listen = "127.0.0.1:0");

  std::string proxy() const { return "127.0.0.1:" + std::to_string(proxy_port); }

  // The first standard-error line of the client that begins with `prefix`.
  std::string client_line(const std::string& prefix);

  // vornctl's JSON status of the client.
  std::string status_json();

  TempDir dir;
  std::unique_ptr<ChildProcess> server;
  std::unique_ptr<ChildProcess> client;
  unsigned short proxy_port = 0;
  unsigned short dns_port = 0;
  std::string warm_line;
};

// Reads until the peer ends the connection or `limit` passes: the bytes,
// then "<eof>" for a FIN, "<reset>" for an abortive close, or "<timeout>".
std::string read_until_end(asio::ip::tcp::socket& s, std::chrono::milliseconds limit);

// The next datagram within `limit`, or nullopt.
std::optional<std::string> receive_within(asio::ip::udp::socket& s, std::chrono::milliseconds limit);

// curl's body, written to a file so that sizes and bytes can be compared;
// "<curl exit N>" when curl fails.
std::string fetch(const TempDir& dir, std::vector<std::string> curl_args);

}  // namespace vorn::test
