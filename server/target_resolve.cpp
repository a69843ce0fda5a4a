#include "server/target_resolve.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <asio/steady_timer.hpp>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/printable.hpp"
#include "base/use_tuple.hpp"
#include "platform/connect_patience.hpp"

namespace vorn::server {
namespace {

using Addresses = base::Result<std::vector<asio::ip::address>, std::string>;

// Runs on the pool: getaddrinfo blocks.
asio::awaitable<Addresses> resolve_blocking(std::string name) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  asio::error_code ec;
  // The service name is empty because only addresses are wanted; connect_first supplies the port.
  auto results = resolver.resolve(name, "", ec);
  if (ec) co_return base::fail("cannot resolve `" + base::printable(name) + "`: " + ec.message());
  std::vector<asio::ip::address> out;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    // Drops repeats but keeps the resolver's order, so connect_first does not spend its time limit
    // twice on one address.
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  if (out.empty()) co_return base::fail("cannot resolve `" + base::printable(name) + "`: no addresses");
  co_return out;
}

// Cancels a pending connect when `limit` has passed or, looked at each
// second, when it is no longer wanted. The timer shares the socket's
// executor, so the cancel never races the connect.
class ConnectDeadline {
 public:
  ConnectDeadline(asio::ip::tcp::socket& socket, std::chrono::seconds limit, const std::function<bool()>& wanted)
      : timer_(socket.get_executor()), state_(std::make_shared<State>()) {
    state_->socket = &socket;
    state_->end = std::chrono::steady_clock::now() + limit;
    state_->wanted = wanted;
    arm(timer_, state_);
  }
  ~ConnectDeadline() {
    state_->disarmed = true;
    timer_.cancel();
  }
  ConnectDeadline(const ConnectDeadline&) = delete;
  ConnectDeadline& operator=(const ConnectDeadline&) = delete;

  bool expired() const { return state_->expired; }
  bool abandoned() const { return state_->abandoned; }

 private:
  static constexpr std::chrono::seconds kLook{1};
  struct State {
    asio::ip::tcp::socket* socket = nullptr;
    std::chrono::steady_clock::time_point end;
    std::function<bool()> wanted;
    bool disarmed = false;
    bool expired = false;
    bool abandoned = false;
  };

  static void arm(asio::steady_timer& timer, std::shared_ptr<State> state) {
    timer.expires_at(std::min(state->end, std::chrono::steady_clock::now() + kLook));
    timer.async_wait([&timer, state](const asio::error_code& ec) {
      // A handler already queued when the connect ended must not touch what
      // comes next (the timer may be gone).
      if (ec || state->disarmed) return;
      if (std::chrono::steady_clock::now() >= state->end) state->expired = true;
      else if (state->wanted && !state->wanted()) state->abandoned = true;
      else return arm(timer, state);
      asio::error_code ignored;
      state->socket->cancel(ignored);
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace

asio::awaitable<Addresses> resolve_target(const base::Destination& target, asio::thread_pool& pool) {
  // Literal addresses need no lookup and never occupy a pool thread.
  if (const auto* v4 = target.as_ipv4()) co_return std::vector<asio::ip::address>{asio::ip::address(*v4)};
  if (const auto* v6 = target.as_ipv6()) co_return std::vector<asio::ip::address>{asio::ip::address(*v6)};
  std::string name = *target.as_domain();
  // Resumes on the caller's executor afterwards.
  co_return co_await asio::co_spawn(pool.get_executor(), resolve_blocking(std::move(name)), asio::use_awaitable);
}

asio::awaitable<base::Result<asio::ip::tcp::socket, std::string>> connect_first(
    asio::any_io_executor executor, const std::vector<asio::ip::address>& addresses, std::uint16_t port,
    std::chrono::seconds limit, std::function<bool()> wanted) {
  std::string last_error;
  for (const auto& address : addresses) {
    asio::ip::tcp::socket socket(executor);
    asio::error_code ec;
    // The system's own SYN retransmissions could give up first (after
    // about 3 s where net.ipv4.tcp_syn_retries is 1): `limit` decides.
    socket.open(address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    (void)platform::keep_connecting_for(socket, limit);
    {
      ConnectDeadline deadline(socket, limit, wanted);
      std::tie(ec) = co_await socket.async_connect({address, port}, base::use_tuple);
      if (ec && deadline.expired()) ec = asio::error::timed_out;
      if (ec && deadline.abandoned()) co_return base::fail(std::string("abandoned: the client has gone"));
    }
    if (!ec) {
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      co_return std::move(socket);
    }
    last_error = ec.message();
  }
  co_return base::fail(std::move(last_error));
}

base::Destination to_target(const asio::ip::address& address) {
  if (address.is_v4()) return base::Destination::ipv4(address.to_v4());
  const auto v6 = address.to_v6();
  // IPv4-mapped IPv6 addresses are unwrapped, so one IPv4 host has a single form as a destination.
  if (v6.is_v4_mapped()) return base::Destination::ipv4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return base::Destination::ipv6(v6);
}

}  // namespace vorn::server
