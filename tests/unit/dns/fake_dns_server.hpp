// Test helpers: a scriptable DNS server on 127.0.0.1 and a way to run one
// coroutine to completion on an io_context.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "base/bytes.hpp"
#include "base/socket_address.hpp"
#include "dns/dns_lookup.hpp"
#include "dns/dns_wire.hpp"

namespace vorn::dns::testing {

using asio::ip::udp;

// Runs `task` on `io` until it finishes and returns its value.
template <typename T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  // Results need not be default-constructible, so the value is stored from
  // inside the coroutine.
  auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// An A/AAAA answer to `query` built the way a real server would.
inline base::Bytes answer(const base::Bytes& query, const std::vector<asio::ip::address>& addresses) {
  auto q = parse_question(query);
  return build_answer_response(query, *q, addresses, 60);
}

class FakeDnsServer {
 public:
  // Called for every query the server receives.
  using Script = std::function<asio::awaitable<void>(FakeDnsServer&, base::Bytes query, udp::endpoint client)>;

  FakeDnsServer(asio::io_context& io, Script script)
      : socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script_(std::move(script)) {
    asio::co_spawn(io, serve(), asio::detached);
  }

  base::SocketAddress address() const { return {socket_.local_endpoint().address(), socket_.local_endpoint().port()}; }
  asio::awaitable<void> send(const base::Bytes& message, udp::endpoint to) {
    co_await socket_.async_send_to(asio::buffer(message), to, asio::use_awaitable);
  }
  const std::vector<base::Bytes>& queries() const { return queries_; }

 private:
  asio::awaitable<void> serve() {
    std::vector<std::uint8_t> buf(1500);
    for (;;) {
      udp::endpoint from;
      std::size_t n = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      queries_.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n));
      co_await script_(*this, queries_.back(), from);
    }
  }

  udp::socket socket_;
  Script script_;
  std::vector<base::Bytes> queries_;
};

// Scripts used by several tests.
inline FakeDnsServer::Script silent() {
  return [](FakeDnsServer&, base::Bytes, udp::endpoint) -> asio::awaitable<void> { co_return; };
}
inline FakeDnsServer::Script answers_with(std::vector<asio::ip::address> addresses) {
  return [addresses](FakeDnsServer& s, base::Bytes q, udp::endpoint from) -> asio::awaitable<void> {
    co_await s.send(answer(q, addresses), from);
  };
}

// A lookup that records what it is asked and gives one fixed answer.
class ScriptedLookup final : public DnsLookup {
 public:
  explicit ScriptedLookup(LookupResult answer) : answer_(std::move(answer)) {}
  asio::awaitable<LookupResult> resolve(std::string name, std::uint16_t qtype) override {
    asked.push_back(name);
    types.push_back(qtype);
    co_return answer_;
  }
  std::vector<std::string> asked;
  std::vector<std::uint16_t> types;

 private:
  LookupResult answer_;
};

}  // namespace vorn::dns::testing
