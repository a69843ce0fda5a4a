// An in-process upstream for the pool tests: a loopback listener whose
// connections run a server-role multiplexer over record-protected streams
// with fixed keys (no TLS handshake), send Caps, answer heartbeats and hold
// the streams opened on them. Plus the matching client-side connector.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/socket_address.hpp"
#include "base/use_tuple.hpp"
#include "client/config/client_config.hpp"
#include "client/upstream/upstream_dialer.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/veil_tls_stream.hpp"
#include "cloak/vflow_codec.hpp"

namespace vorn::client::test {

using base::use_tuple;
inline constexpr cloak::CipherSuite kSuite = cloak::CipherSuite::Aes128GcmSha256;

inline cloak::RecordProtector protector(std::uint8_t key_byte, std::uint8_t iv_byte) {
  return *cloak::RecordProtector::create(kSuite, base::Bytes(cloak::key_size_of(kSuite), key_byte),
                                         base::Bytes(12, iv_byte));
}
// The client writes under A and reads under B; the upstream the other way round.
inline cloak::VeilTlsStream client_stream(asio::ip::tcp::socket s) {
  return cloak::VeilTlsStream(std::move(s), cloak::TlsRecordReader(), protector(0xa1, 0x0a), protector(0xb2, 0x0b));
}
inline cloak::VeilTlsStream upstream_stream(asio::ip::tcp::socket s) {
  return cloak::VeilTlsStream(std::move(s), cloak::TlsRecordReader(), protector(0xb2, 0x0b), protector(0xa1, 0x0a));
}

// The transport step without the TLS handshake: TCP connect, then records
// under the fixed keys.
inline asio::awaitable<base::Result<cloak::TunnelTransport, std::string>> loopback_transport(
    cloak::TransportParams params) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(params.server, use_tuple);
  if (ec) co_return base::fail(cloak::TransportError::io(cloak::IoError::from(ec)).message());
  auto peer = socket.remote_endpoint();
  co_return cloak::TunnelTransport{client_stream(std::move(socket)), peer, std::move(params)};
}

inline ParamsConnector loopback_connector() {
  return [](cloak::TransportParams p) { return loopback_transport(std::move(p)); };
}

// Name lookups must not happen here: every server text is an IP literal.
class NoLookup final : public dns::DnsLookup {
 public:
  asio::awaitable<dns::LookupResult> resolve(std::string name, std::uint16_t) override {
    co_return base::fail(dns::DnsLookupError{"unexpected lookup of " + name});
  }
};
inline std::shared_ptr<dns::DnsLookup> no_lookup() { return std::make_shared<NoLookup>(); }

struct UpstreamBehaviour {
  bool send_caps = true;
  bool answer_pings = true;
  int stats_after_first_pong = 0;  // unsolicited stream-0 frames sent once the first ping is answered
  std::uint16_t max_streams = 64;  // offered in the Caps
};

class TestUpstream {
 public:
  struct State {
    UpstreamBehaviour behaviour;
    std::size_t connections = 0;
    std::size_t streams = 0;
    std::vector<cloak::HeartbeatToken> pings;
    std::vector<cloak::MuxStream> held;
    std::vector<cloak::MuxConnection> sessions;
    bool stopped = false;
  };

  TestUpstream(asio::io_context& io, UpstreamBehaviour behaviour = {})
      : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
            io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0))),
        state_(std::make_shared<State>()) {
    state_->behaviour = behaviour;
    asio::co_spawn(io, accept_loop(acceptor_, state_), asio::detached);
  }

  base::SocketAddress address() const {
    return {acceptor_->local_endpoint().address(), acceptor_->local_endpoint().port()};
  }
  State& state() { return *state_; }
  // Stops accepting and drops every connection and stream.
  void stop() {
    state_->stopped = true;
    asio::error_code ignored;
    acceptor_->close(ignored);
    state_->held.clear();
    state_->sessions.clear();
  }

 private:
  static asio::awaitable<void> control_loop(cloak::MuxConnection mux, std::shared_ptr<State> state) {
    for (;;) {
      auto message = co_await mux.recv_control();
      if (!message || state->stopped) co_return;
      auto frame = cloak::decode_control(*message);
      if (!frame) continue;
      if (auto* ping = std::get_if<cloak::HeartbeatPing>(&*frame)) {
        state->pings.push_back(ping->token);
        if (!state->behaviour.answer_pings) continue;
        auto pong = cloak::encode_control(cloak::HeartbeatPong{ping->token});
        base::Bytes bytes = std::move(pong).value();
        auto sending = mux.send_control(std::move(bytes));
        auto sent = co_await std::move(sending);
        (void)sent;
        for (; state->behaviour.stats_after_first_pong > 0; --state->behaviour.stats_after_first_pong) {
          auto stats = cloak::encode_control(cloak::Stats{base::Bytes{1, 2, 3}});
          base::Bytes stats_bytes = std::move(stats).value();
          auto flooding = mux.send_control(std::move(stats_bytes));
          auto flooded = co_await std::move(flooding);
          (void)flooded;
        }
      }
    }
  }
  static asio::awaitable<void> stream_loop(cloak::MuxConnection mux, std::shared_ptr<State> state) {
    for (;;) {
      auto stream = co_await mux.accept_stream();
      if (!stream || state->stopped) co_return;
      ++state->streams;
      state->held.push_back(std::move(*stream));
    }
  }
  static asio::awaitable<void> session(cloak::MuxConnection mux, std::shared_ptr<State> state) {
    if (state->behaviour.send_caps) {
      auto caps = cloak::encode_control(cloak::Caps{0, 1, state->behaviour.max_streams, 0x40000, 1});
      base::Bytes bytes = std::move(caps).value();
      auto sending = mux.send_control(std::move(bytes));
      auto sent = co_await std::move(sending);
      (void)sent;
      // The client's own Caps.
      auto answer = co_await mux.recv_control();
      if (!answer) co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, stream_loop(mux, state), asio::detached);
    co_await control_loop(mux, state);
  }
  static asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                           std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (ec || state->stopped) co_return;
      ++state->connections;
      cloak::MuxOptions options;
      options.role = cloak::MuxRole::Server;
      options.stream_limit = 256;
      auto mux = cloak::start_mux(upstream_stream(std::move(socket)), options);
      state->sessions.push_back(mux);
      asio::co_spawn(acceptor->get_executor(), session(mux, state), asio::detached);
    }
  }

  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<State> state_;
};

// A configuration with one upstream per (id, address); the defaults otherwise.
inline std::shared_ptr<ClientConfig> config_with(std::vector<std::pair<std::string, base::SocketAddress>> upstreams) {
  auto config = std::make_shared<ClientConfig>();
  for (auto& [id, addr] : upstreams) {
    UpstreamConfig u;
    u.id = id;
    u.server = addr.to_string();
    u.sni = "example.test";
    u.uuid = "00112233-4455-6677-8899-aabbccddeeff";
    u.pinned_addresses = {addr};
    config->upstreams.push_back(std::move(u));
  }
  config->default_upstream = config->upstreams.front().id;
  return config;
}

// A loopback port with nobody listening on it.
inline base::SocketAddress refused_address(asio::io_context& io) {
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  base::SocketAddress addr{a.local_endpoint().address(), a.local_endpoint().port()};
  a.close();
  return addr;
}

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

// Gives the other side time to catch up: waits until the condition holds,
// for at most about five seconds.
inline asio::awaitable<void> wait_for(std::function<bool()> condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) co_await pause(std::chrono::milliseconds(5));
}

// A context for one test, never destroyed: listeners, heartbeats and
// multiplexers still parked on it when the scenario ends are left alone
// instead of being torn down in an order their owners never see.
inline asio::io_context& test_context() { return *new asio::io_context(); }

// Runs the scenario, then stops the context with whatever still runs on it
// (listeners, heartbeats) and rethrows a failure of the scenario.
inline void run_scenario(asio::io_context& io, asio::awaitable<void> scenario) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(scenario), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn::client::test
