/*
 * Dials a server and hands back a TLS stream on which an authentication message has already been
 * sent. A single coroutine connects, runs the handshake, masks the message with keying material
 * exported from that session, and writes it. A failed step ends the dial with a TransportError,
 * except for keep-alive, whose result is ignored.
 */
#include "cloak/transport.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/use_tuple.hpp"
#include "cloak/auth_message.hpp"
#include "cloak/veil_tls_connect.hpp"
#include "cloak/wire_constants.hpp"
#include "crypto/secret.hpp"
#include "platform/tcp_keepalive.hpp"

namespace vorn::cloak {
namespace {

// Probing starts after 25 s idle; the interval stays the system's. Best
// effort: a socket without keep-alive still works.
void set_keepalive(asio::ip::tcp::socket& socket) {
  (void)platform::set_tcp_keepalive(socket, std::chrono::milliseconds(25000), std::chrono::milliseconds(0));
}

}  // namespace

asio::awaitable<base::Result<TunnelTransport, TransportError>> connect_transport(TransportParams params,
                                                                                 const base::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  if (auto [ec] = co_await socket.async_connect(params.server, base::use_tuple); ec)
    co_return base::fail(TransportError::io(IoError::from(ec)));
  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return base::fail(TransportError::io(IoError::from(ec)));
  set_keepalive(socket);
  // Read while the socket is still here; it is moved into the handshake below.
  auto peer = socket.remote_endpoint(ec);
  if (ec) co_return base::fail(TransportError::io(IoError::from(ec)));

  VeilTlsConfig tls;
  tls.server_name = params.server_name;
  tls.reality = params.reality;
  tls.reality_public_key = params.reality_public_key;
  // Reality mode overrides the certificate mode: with reality set and TrustedCertificate chosen,
  // verify is false and no anchor is passed on.
  tls.verify = !params.reality && params.certificate_mode != CertificateMode::None;
  if (tls.verify && params.certificate_mode == CertificateMode::TrustedCertificate)
    tls.trusted_certificate = params.trusted_certificate;
  // The length requested here must match the size check after the handshake.
  tls.exporter = ExporterRequest{std::string(kExporterLabel), std::string(kExporterContext), 32};
  auto stream = co_await veil_tls_connect(std::move(socket), std::move(tls));
  if (!stream) co_return base::fail(TransportError::tls(stream.error().message()));

  // A reference into the stream, so it has to be used before the stream is moved into the result.
  const auto& ekm = stream->exported_keying_material();
  if (!ekm) co_return base::fail(TransportError::tls("missing exported keying material"));
  if (ekm->size() != 32) co_return base::fail(TransportError::tls("exported keying material must be exactly 32 bytes"));

  AuthMessage message = build_auth_message(params.uuid, clock.wall_now());
  mask_auth_message(message, ekm->span());
  auto st = co_await stream->write_all(message);
  // Wiped before the write result is looked at, so the failure path clears the message too.
  crypto::wipe(message);
  if (!st) co_return base::fail(TransportError::io(st.error()));
  if (auto fl = co_await stream->flush(); !fl) co_return base::fail(TransportError::io(fl.error()));
  // params is moved whole only here, which is why the TLS settings above were copied out of it.
  co_return TunnelTransport{std::move(*stream), peer, std::move(params)};
}

}  // namespace vorn::cloak
