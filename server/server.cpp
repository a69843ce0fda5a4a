#include "server/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "base/accept_retry.hpp"
#include "base/output.hpp"
#include "base/socket_address.hpp"
#include "base/use_tuple.hpp"
#include "server/association_registry.hpp"
#include "server/connection.hpp"
#include "server/native_udp_listener.hpp"
#include "server/origin_flight_fetch.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/memory_return.hpp"

namespace vorn::server {
namespace {

asio::awaitable<void> accept_loop(std::function<asio::any_io_executor()> place, StreamPlacement place_streams,
                                  std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                  std::shared_ptr<const ServerContext> context) {
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(place(), base::use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: the same failure would come back
      // at once, so wait for some connection to end and keep serving.
      context->log_throttled("accept", "vorn-server: accept failed (" + ec.message() + "); retrying in 100 ms");
      pause.expires_after(base::kAcceptRetryPause);
      auto [waited] = co_await pause.async_wait(base::use_tuple);
      (void)waited;
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), context, place_streams), asio::detached);
  }
}

// A burst of this many streams ended: its memory is handed back to the
// system, which the allocator otherwise keeps (measured: four bursts of
// 4,000 pending streams grew RSS from 31 to 51 MB with nothing held; a trim
// brought it back to 31 MB).
constexpr std::uint64_t kBurstStreams = 1024;
constexpr std::chrono::seconds kTrimCheck{10};

asio::awaitable<void> trim_after_bursts(std::shared_ptr<asio::steady_timer> timer,
                                        std::shared_ptr<const ServerContext> context) {
  for (;;) {
    timer->expires_after(kTrimCheck);
    auto [ec] = co_await timer->async_wait(base::use_tuple);
    if (ec) co_return;  // stopped
    if (context->limits->burst_ended(kBurstStreams)) platform::return_free_memory();
  }
}

// Threads for blocking name lookups; lookups are rare next to relaying.
constexpr std::size_t kBlockingThreads = 2;

// Each key is derived from the UUID as 32 lower-case hex digits without hyphens, so a byte 0xA7
// adds "a7". The order of users is kept, since a key's index identifies its user.
std::vector<cloak::NativeUdpKey> native_keys(const std::vector<crypto::Uuid>& users) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<cloak::NativeUdpKey> keys;
  keys.reserve(users.size());
  for (const auto& uuid : users) {
    std::string text;
    for (std::uint8_t b : uuid) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
    keys.push_back(*cloak::derive_native_udp_key(text));
  }
  return keys;
}

// With port 0 the TCP listener picks the number native UDP then takes too,
// and another socket may already hold that number for UDP (a client's, a
// test's beside it): the pick is made again rather than failing the start.
constexpr int kFreePortTries = 16;

struct Listeners {
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  asio::ip::udp::socket udp;
};

base::Result<std::shared_ptr<asio::ip::tcp::acceptor>, std::string> listen_tcp(
    asio::io_context& io, const asio::ip::tcp::endpoint& endpoint) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io);
  std::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return base::fail("cannot listen on " + base::SocketAddress{endpoint.address(), endpoint.port()}.to_string() +
                      ": " + ec.message());
  return acceptor;
}

// Native UDP shares the port number of the TCP listener (also when the
// configuration asked for any free port). A rejected pick stays bound until
// the start is over, so the next pick cannot be the same number.
base::Result<Listeners, std::string> listen(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint) {
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> rejected;
  for (int attempt = 1;; ++attempt) {
    auto acceptor = listen_tcp(io, endpoint);
    if (!acceptor) return base::fail(std::move(acceptor).error());
    const auto bound = (*acceptor)->local_endpoint();
    const asio::ip::udp::endpoint udp_endpoint(bound.address(), bound.port());
    asio::error_code ec;
    asio::ip::udp::socket udp = NativeUdpListener::bind(io, udp_endpoint, ec);
    if (!ec) return Listeners{std::move(*acceptor), std::move(udp)};
    if (endpoint.port() != 0 || ec != asio::error::address_in_use || attempt == kFreePortTries)
      return base::fail(NativeUdpListener::bind_failure(udp_endpoint, ec));
    rejected.push_back(std::move(*acceptor));
  }
}

}  // namespace

base::Result<std::unique_ptr<TunnelServer>, ServerStartError> TunnelServer::create(
    asio::io_context& io, ServerConfig config, const base::Clock& clock, std::function<void(std::string_view)> log) {
  auto context = std::make_shared<ServerContext>();
  context->clock = &clock;
  context->log = std::move(log);
  context->throttled = std::make_shared<base::ThrottledLog>(clock, context->log);
  std::vector<std::string> notes;
  const Limits limits = derive_limits(config.limits, platform::raise_descriptor_limit(), platform::open_descriptors(),
                                      config.users.size(), notes);
  for (const auto& note : notes) context->log(note);
  context->limits = std::make_shared<ResourceLimits>(limits, config.users.size());
  // Anybody can fill it with fresh hellos; a cache too small for that rate
  // forgets hellos early, which is said once per quiet period.
  context->replay = std::make_shared<ReplayCache>(
      config.replay_cache_size, std::chrono::seconds(config.auth_skew_secs), clock,
      [log = context->throttled, size = config.replay_cache_size] {
        log->line("replay cache", "vorn-server: replay cache full (replay_cache_size = " + std::to_string(size) +
                                      "): hellos younger than auth_skew_secs are being forgotten");
      });
  if (config.mode == ServerMode::Standard) {
    auto tls =
        StandardTlsContext::load(config.certificate_file, config.private_key_file, config.masquerade.has_value());
    if (!tls) return base::fail(ServerStartError{tls.error().message()});
    context->tls = std::move(*tls);
  } else {
    if (!config.reality_private_key) return base::fail(ServerStartError{"reality mode needs a private key"});
    context->reality.emplace(
        RealitySettings{*config.reality_private_key, config.hello_retry_request, std::nullopt, {}});
  }
  context->blocking = std::make_shared<asio::thread_pool>(kBlockingThreads);
  // The origin's flight is read before the first client comes; an origin
  // that cannot be reached now is tried again once the server runs.
  std::shared_ptr<OriginFlightHolder> origin_flight;
  bool origin_flight_read = false;
  if (context->reality && config.masquerade) {
    origin_flight = std::make_shared<OriginFlightHolder>();
    context->reality->origin_flight = origin_flight;
    if (config.masquerade_server_name.empty() && !base::parse_ip_address(config.masquerade->host))
      config.masquerade_server_name = config.masquerade->host;
    asio::io_context local;
    auto fetching =
        asio::co_spawn(local,
                       fetch_origin_flight(local.get_executor(), *config.masquerade, config.masquerade_server_name,
                                           std::chrono::seconds(config.connect_timeout_secs), *context->blocking),
                       asio::use_future);
    local.run();
    auto fetched = fetching.get();
    context->log(origin_flight_line(*config.masquerade, fetched));
    if (fetched) {
      origin_flight->set(std::make_shared<const OriginFlight>(std::move(*fetched)));
      origin_flight_read = true;
    }
  }
  const asio::ip::tcp::endpoint endpoint(config.listen.ip, config.listen.port);
  context->config = std::move(config);

  auto listeners = listen(io, endpoint);
  if (!listeners) return base::fail(ServerStartError{std::move(listeners).error()});
  context->associations = std::make_shared<AssociationRegistry>(context->config.users.size());
  context->native_udp = NativeUdpListener::open(std::move(listeners->udp), native_keys(context->config.users),
                                                context->associations, context->log);
  context->native_udp->set_copy_gap(std::chrono::microseconds(context->config.native_udp_reply_copy_gap_us));
  std::unique_ptr<TunnelServer> server(new TunnelServer(io, std::move(listeners->acceptor), std::move(context)));
  server->origin_flight_ = std::move(origin_flight);
  server->origin_flight_read_ = origin_flight_read;
  return server;
}

void TunnelServer::start() {
  context_->native_udp->start();
  auto place = place_ ? place_ : [&io = io_]() -> asio::any_io_executor { return asio::make_strand(io); };
  StreamPlacement streams = place_streams_;
  if (!streams) streams = [place](const asio::any_io_executor&) { return place(); };
  asio::co_spawn(io_, accept_loop(std::move(place), std::move(streams), acceptor_, context_), asio::detached);
  trim_timer_ = std::make_shared<asio::steady_timer>(io_);
  asio::co_spawn(io_, trim_after_bursts(trim_timer_, context_), asio::detached);
  if (origin_flight_) {
    const auto& config = context_->config;
    origin_timer_ = std::make_shared<asio::steady_timer>(asio::make_strand(io_));
    asio::co_spawn(origin_timer_->get_executor(),
                   keep_origin_flight(origin_flight_, *config.masquerade, config.masquerade_server_name,
                                      std::chrono::seconds(config.connect_timeout_secs), context_->blocking,
                                      context_->log, origin_flight_read_, origin_timer_),
                   asio::detached);
  }
}

void TunnelServer::stop() {
  context_->native_udp->stop();
  asio::post(io_, [acceptor = acceptor_, trim = trim_timer_] {
    std::error_code ec;
    acceptor->close(ec);
    if (trim) trim->cancel();
  });
  if (origin_timer_) asio::post(origin_timer_->get_executor(), [timer = origin_timer_] { timer->cancel(); });
}

}  // namespace vorn::server
