#include "server/standard_accept.hpp"

#include <cstring>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/hex.hpp"
#include "cloak/tls_key_schedule.hpp"
#include "cloak/tls_record_reader.hpp"
#include "cloak/wire_constants.hpp"
#include "crypto/secret.hpp"

namespace vorn::server {
namespace {

std::string openssl_error(std::string_view what) {
  std::string out(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// The application traffic secrets, caught from OpenSSL's key log as they are
// derived; they leave OpenSSL only towards our own record layer.
struct TrafficSecrets {
  crypto::SecretBytes client;
  crypto::SecretBytes server;
};

std::optional<crypto::SecretBytes> secret_from_hex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * 64) return std::nullopt;
  crypto::SecretBytes out(hex.size() / 2);
  if (!base::decode_hex(hex, {out.data(), out.size()})) return std::nullopt;
  return out;
}

void keylog(const SSL* ssl, const char* line) {
  auto* secrets = static_cast<TrafficSecrets*>(SSL_get_app_data(ssl));
  if (secrets == nullptr) return;
  // "<LABEL> <client random hex> <secret hex>"
  const std::string_view text(line);
  const auto first = text.find(' ');
  const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos) return;
  const auto label = text.substr(0, first);
  auto secret = secret_from_hex(text.substr(second + 1));
  if (!secret) return;
  if (label == "CLIENT_TRAFFIC_SECRET_0") secrets->client = std::move(*secret);
  else if (label == "SERVER_TRAFFIC_SECRET_0") secrets->server = std::move(*secret);
}

// The relayed plaintext goes to an HTTP/1.1 origin, so that is the one
// protocol to agree on; a client that offers only others gets none.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned int in_len,
                  void*) {
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_len, kHttp11, sizeof kHttp11, in, in_len) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Moves whatever OpenSSL wrote into the outgoing memory buffer to `out`.
void drain(BIO* wbio, base::Bytes& out) {
  out.clear();
  const std::size_t pending = BIO_ctrl_pending(wbio);
  out.resize(pending);
  const int n = pending == 0 ? 0 : BIO_read(wbio, out.data(), static_cast<int>(pending));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

base::Result<std::shared_ptr<StandardTlsContext>, HandshakeError> StandardTlsContext::load(
    const std::string& certificate_file, const std::string& private_key_file, bool web_server) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::fail(HandshakeError{openssl_error("cannot create TLS context")});
  std::shared_ptr<StandardTlsContext> out(new StandardTlsContext(ctx));
  // The client speaks TLS 1.3 with an X25519 share only; anything else would
  // need a HelloRetryRequest form it does not accept.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // A web server also takes P-256 and P-384; the client's X25519 share
  // still wins without a HelloRetryRequest.
  SSL_CTX_set1_groups_list(ctx, web_server ? "X25519:P-256:P-384" : "X25519");
  if (web_server) SSL_CTX_set_alpn_select_cb(ctx, select_http11, nullptr);
  // No session tickets: nothing may follow the handshake under the server's
  // application key except our own records.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_keylog_callback(ctx, keylog);
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate_file.c_str()) != 1)
    return base::fail(HandshakeError{openssl_error("cannot load certificate file `" + certificate_file + "`")});
  if (SSL_CTX_use_PrivateKey_file(ctx, private_key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return base::fail(HandshakeError{openssl_error("cannot load private key file `" + private_key_file + "`")});
  if (SSL_CTX_check_private_key(ctx) != 1)
    return base::fail(HandshakeError{openssl_error("private key does not match the certificate")});
  return out;
}

StandardTlsContext::~StandardTlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

asio::awaitable<base::Result<cloak::VeilTlsStream, HandshakeError>> accept_standard(
    asio::ip::tcp::socket socket, std::shared_ptr<const StandardTlsContext> context, ReplayCache* replay,
    std::optional<Passthrough>* passthrough) {
  // Records are handed over one at a time, so OpenSSL never holds bytes
  // beyond the client Finished: what follows stays in `reader` for the
  // record layer.
  cloak::TlsRecordReader reader;
  base::Bytes first_record;
  if (passthrough != nullptr) {
    auto hello = co_await read_tunnel_hello(socket, reader, first_record, HelloShape::Standard, replay, *passthrough);
    if (!hello) co_return base::fail(hello.error());
  }
  TrafficSecrets secrets;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(static_cast<SSL_CTX*>(context->native())));
  if (!ssl) co_return base::fail(HandshakeError{openssl_error("cannot create TLS session")});
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    co_return base::fail(HandshakeError{"cannot create TLS buffers"});
  }
  SSL_set_bio(ssl.get(), rbio, wbio);
  SSL_set_accept_state(ssl.get());
  SSL_set_app_data(ssl.get(), &secrets);
  if (!first_record.empty()) BIO_write(rbio, first_record.data(), static_cast<int>(first_record.size()));

  base::Bytes out;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl.get());
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), r);
    std::string failure =
        err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? std::string{} : openssl_error("TLS handshake failed");
    // Send what OpenSSL produced, an alert included, before judging.
    drain(wbio, out);
    if (!out.empty()) {
      if (auto st = co_await send_all(socket, out); !st && failure.empty()) co_return base::fail(st.error());
    }
    if (!failure.empty()) co_return base::fail(HandshakeError{std::move(failure)});
    if (r == 1) break;
    auto rec = co_await reader.read(socket, cloak::RecordPhase::Handshake);
    if (!rec) co_return base::fail(HandshakeError{"I/O: " + rec.error().message});
    BIO_write(rbio, rec->header.data(), static_cast<int>(rec->header.size()));
    BIO_write(rbio, rec->body.data(), static_cast<int>(rec->body.size()));
  }

  const auto suite = cloak::cipher_suite_from_wire(
      static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl.get()))));
  if (!suite || secrets.client.empty() || secrets.server.empty())
    co_return base::fail(HandshakeError{"TLS handshake gave no usable TLS 1.3 traffic secrets"});

  crypto::SecretBytes exported(32);
  if (SSL_export_keying_material(ssl.get(), exported.data(), exported.size(), cloak::kExporterLabel.data(),
                                 cloak::kExporterLabel.size(),
                                 reinterpret_cast<const unsigned char*>(cloak::kExporterContext.data()),
                                 cloak::kExporterContext.size(), 1) != 1)
    co_return base::fail(HandshakeError{openssl_error("keying material export failed")});

  auto writer = cloak::traffic_protector(*suite, secrets.server);
  auto opener = cloak::traffic_protector(*suite, secrets.client);
  if (!writer || !opener) co_return base::fail(HandshakeError{"cannot set up record protection"});
  cloak::VeilTlsStream stream(std::move(socket), std::move(reader), std::move(*writer), std::move(*opener));
  stream.set_exported_keying_material(std::move(exported));
  co_return stream;
}

}  // namespace vorn::server
