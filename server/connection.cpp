#include "server/connection.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/output.hpp"
#include "base/placement.hpp"
#include "base/use_tuple.hpp"
#include "cloak/auth_message.hpp"
#include "cloak/mux_connection.hpp"
#include "server/auth_check.hpp"
#include "server/connection_state.hpp"
#include "server/control_channel.hpp"
#include "server/masquerade_relay.hpp"
#include "server/stream_service.hpp"

namespace vorn::server {
namespace {

struct Authenticated {
  cloak::VeilTlsStream stream;
  std::size_t user = 0;
};

// Not a tunnel client, bound for the masquerade origin: the raw socket
// before any TLS (for the origin's TLS port), or our TLS session after a
// failed authentication in standard mode; and what it already sent.
struct Stranger {
  std::optional<Passthrough> raw;
  std::optional<cloak::VeilTlsStream> tls;
  base::Bytes already_read;
};

// Reads the authentication message. When strangers are handed on, a first
// record too short for it already tells one: the client writes the whole
// message at once, so it always comes in one record.
asio::awaitable<base::Status<cloak::IoError>> read_auth(cloak::VeilTlsStream& stream, cloak::AuthMessage& masked,
                                                        bool divert, std::size_t& got) {
  if (!divert) {
    auto st = co_await stream.read_exact(masked);
    got = st ? masked.size() : 0;
    co_return st;
  }
  auto n = co_await stream.read_some(masked);
  if (!n) co_return base::fail(std::move(n).error());
  got = *n;
  co_return base::Unit{};
}

// Handshake and authentication; the outcome lands in `out`, `stranger` or
// `error`.
asio::awaitable<void> establish(asio::ip::tcp::socket& socket, const ServerContext& context,
                                std::optional<Authenticated>& out, std::optional<Stranger>& stranger,
                                std::string& error) {
  const bool masquerade = context.config.masquerade.has_value();
  std::optional<Passthrough> passthrough;
  // Two statements: g++ 12 miscompiles co_await inside a conditional expression.
  std::optional<base::Result<cloak::VeilTlsStream, HandshakeError>> result;
  if (context.reality) {
    auto* gate = masquerade ? &passthrough : nullptr;
    result.emplace(co_await accept_reality(std::move(socket), *context.reality, gate, context.replay.get()));
  } else {
    auto* gate = context.config.masquerade_tls ? &passthrough : nullptr;
    result.emplace(co_await accept_standard(std::move(socket), context.tls, context.replay.get(), gate));
  }
  auto& handshake = *result;
  if (passthrough) {
    // Unanswered: the origin's TLS port gets it as it came.
    auto already_read = std::move(passthrough->already_read);
    stranger.emplace(Stranger{std::move(passthrough), std::nullopt, std::move(already_read)});
    co_return;
  }
  if (!handshake) {
    error = "handshake failed: " + handshake.error().message();
    co_return;
  }
  // Standard mode hands a failed authentication to the origin's plain HTTP
  // side. Reality mode answered only the tunnel client's own hello, and a
  // peer that finished our handshake cannot be handed to another server.
  const bool divert = masquerade && !context.reality;
  cloak::AuthMessage masked{};
  std::size_t got = 0;
  if (auto st = co_await read_auth(*handshake, masked, divert, got); !st) {
    error = "VeilShroud auth: reading the authentication message: " + st.error().message;
    co_return;
  }
  if (got < masked.size()) {
    stranger.emplace(Stranger{std::nullopt, std::move(*handshake), base::Bytes(masked.begin(), masked.begin() + got)});
    co_return;
  }
  const auto& ekm = handshake->exported_keying_material();
  auto user = check_auth_message(masked, ekm ? ekm->span() : base::ByteSpan{}, context.config.users,
                                 context.clock->wall_now(), context.config.auth_skew_secs);
  if (!user && divert) {
    stranger.emplace(Stranger{std::nullopt, std::move(*handshake), base::Bytes(masked.begin(), masked.end())});
    co_return;
  }
  if (!user) {
    error = "VeilShroud auth: " + user.error().message();
    co_return;
  }
  if (context.config.faults.refuse_auth) {
    error = "VeilShroud auth: refused by the refuse_auth fault switch";
    co_return;
  }
  out.emplace(Authenticated{std::move(*handshake), *user});
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> context,
                                       StreamPlacement place) {
  using namespace asio::experimental::awaitable_operators;
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const std::string who = "vorn-server: " + (ec ? std::string("unknown peer")
                                                : base::SocketAddress{peer.address(), peer.port()}.to_string());
  socket.set_option(asio::ip::tcp::no_delay(true), ec);

  // A bounded number wait in a handshake at once: a flood of silent or slow
  // connections holds neither every descriptor nor unbounded memory.
  auto slot = context->limits->take_handshake();
  if (!slot) {
    context->log_throttled("handshakes", who + " closed: " + std::to_string(context->limits->limits().handshakes) +
                                             " handshakes pending already (limits.handshakes)");
    co_return;
  }
  std::optional<Authenticated> session;
  std::optional<Stranger> stranger;
  std::string error;
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(context->config.handshake_timeout_secs));
  auto first = co_await (establish(socket, *context, session, stranger, error) || deadline.async_wait(base::use_tuple));
  slot->release();
  // Anybody can make these lines as fast as they can connect: each kind
  // prints once per quiet period.
  if (first.index() == 1) {
    context->log_throttled("auth deadline", who + " closed: auth deadline exceeded");
    co_return;
  }
  if (stranger) {
    // Past the handshake deadline: the origin keeps its own time limits.
    std::string outcome;
    if (stranger->raw) {
      const MasqueradeOrigin& origin = context->reality ? *context->config.masquerade : *context->config.masquerade_tls;
      outcome = co_await relay_to_masquerade(std::move(stranger->raw->socket), std::move(stranger->already_read),
                                             origin, *context);
    } else {
      outcome = co_await relay_to_masquerade(std::move(*stranger->tls), std::move(stranger->already_read), *context);
    }
    context->log(who + " closed: " + outcome);
    co_return;
  }
  if (!session) {
    context->log_throttled(std::string_view(error).substr(0, error.find(':')), who + " closed: " + error);
    co_return;
  }
  // The user is named by position: the UUID is the user's credential.
  context->log(who + " authenticated as user #" + std::to_string(session->user + 1));

  auto strand = co_await asio::this_coro::executor;
  const auto handle = session->stream.socket().native_handle();
  cloak::MuxOptions options;
  options.role = cloak::MuxRole::Server;
  options.stream_limit = kServerStreamLimit;
  options.offer_stream_windows = context->config.stream_flow_control;
  options.offer_udp_probe = context->config.native_udp_probe;
  auto mux = cloak::start_mux(std::move(session->stream), options);
  auto connection = std::make_shared<ConnectionState>(context, who, session->user, mux, strand, handle);
  asio::co_spawn(strand, serve_control(connection), asio::detached);
  // Accepting promptly keeps the dispatcher reading: it waits while the
  // accept queue is full.
  std::uint64_t streams = 0;
  for (;;) {
    auto stream = co_await mux.accept_stream();
    if (!stream) break;
    ++streams;
    // A lone stream (a download, a game session) shares the dispatcher's
    // thread and costs no hand-over per record; once others run beside it,
    // new ones go to other workers so that one connection is not one thread.
    const bool beside = base::place(base::Work::ServerStream, mux.open_streams()) == base::Worker::Connections;
    auto executor = beside || !place ? strand : place(strand);
    asio::co_spawn(executor, serve_stream(std::move(*stream), connection), asio::detached);
  }
  const auto ended = mux.end_error();
  context->log(who + " closed after " + std::to_string(streams) + " streams, " +
               std::to_string(connection->received()) + " bytes received, " + std::to_string(connection->sent()) +
               " bytes sent: " + (ended ? ended->message() : std::string("closed by the server")));
}

}  // namespace vorn::server
