#include "server/origin_flight_fetch.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/printable.hpp"
#include "base/socket_address.hpp"
#include "base/socket_deadline.hpp"
#include "base/use_tuple.hpp"
#include "cloak/record_protector.hpp"
#include "cloak/tls_constants.hpp"
#include "server/target_resolve.hpp"

namespace vorn::server {
namespace {

using base::use_tuple;
using Fetched = base::Result<OriginFlight, std::string>;

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// What the tunnel client's hello offers, in its order.
constexpr const char* kSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr const char* kSchemes =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:rsa_pss_rsae_sha384:"
    "rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512:rsa_pkcs1_sha1:ecdsa_sha1";
constexpr const char* kSchemesWithoutSha1 =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:rsa_pss_rsae_sha384:"
    "rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512";
constexpr std::uint8_t kHandshakeNewSessionTicket = 4;
constexpr std::size_t kMostTickets = 8;
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The origin's handshake messages, decrypted, as OpenSSL reads them.
struct Seen {
  base::Bytes encrypted_extensions;
  base::Bytes certificate;
  base::Bytes certificate_verify;
  std::vector<base::Bytes> session_tickets;
};

void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len < cloak::kHandshakeHeaderSize) return;
  auto* seen = static_cast<Seen*>(arg);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  base::Bytes* into = nullptr;
  switch (p[0]) {
    case cloak::kHandshakeEncryptedExtensions: into = &seen->encrypted_extensions; break;
    case cloak::kHandshakeCertificate: into = &seen->certificate; break;
    case cloak::kHandshakeCertificateVerify: into = &seen->certificate_verify; break;
    case kHandshakeNewSessionTicket: into = &seen->session_tickets.emplace_back(); break;
    default: return;
  }
  into->assign(p, p + len);
}

std::string openssl_error(std::string_view what) {
  std::string out(what);
  if (const unsigned long e = ERR_get_error(); e != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(e, text.data(), text.size());
    out += " (" + std::string(text.data()) + ")";
  }
  ERR_clear_error();
  return out;
}

// A fresh key of the origin key's type and size; runs on the pool.
asio::awaitable<std::shared_ptr<evp_pkey_st>> make_stand_in(std::shared_ptr<evp_pkey_st> origin_key) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY* pub = origin_key.get();
  switch (EVP_PKEY_get_base_id(pub)) {
    case EVP_PKEY_EC: {
      std::array<char, 80> curve{};
      std::size_t n = 0;
      if (EVP_PKEY_get_utf8_string_param(pub, "group", curve.data(), curve.size(), &n) == 1)
        key = EVP_EC_gen(curve.data());
      break;
    }
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: key = EVP_RSA_gen(static_cast<unsigned>(EVP_PKEY_get_bits(pub))); break;
    case EVP_PKEY_ED25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case EVP_PKEY_ED448: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"); break;
    default: break;
  }
  ERR_clear_error();
  co_return std::shared_ptr<evp_pkey_st>(key, PkeyFree{});
}

// The parts of a Certificate and a CertificateVerify message we keep.
bool certificate_entries(const base::Bytes& message, std::size_t& count) {
  base::ByteReader r(base::ByteSpan(message).subspan(cloak::kHandshakeHeaderSize));
  std::uint8_t context = 0;
  std::uint32_t list = 0;
  base::ByteSpan entries;
  if (!r.get_u8(context) || !r.skip(context) || !r.get_u24be(list) || !r.get_bytes(list, entries)) return false;
  base::ByteReader e(entries);
  for (count = 0; !e.empty(); ++count) {
    std::uint32_t n = 0;
    std::uint16_t extensions = 0;
    if (!e.get_u24be(n) || !e.skip(n) || !e.get_u16be(extensions) || !e.skip(extensions)) return false;
  }
  return count > 0;
}

// Whatever OpenSSL wrote goes out before it is asked again; why not, if not.
asio::awaitable<std::optional<std::string>> flush(asio::ip::tcp::socket& socket, BIO* out,
                                                  std::array<std::uint8_t, 16384>& buf) {
  for (int n; (n = BIO_read(out, buf.data(), static_cast<int>(buf.size()))) > 0;) {
    auto [ec, written] =
        co_await asio::async_write(socket, asio::buffer(buf.data(), static_cast<std::size_t>(n)), use_tuple);
    if (ec) co_return "write: " + ec.message();
  }
  co_return std::nullopt;
}

// A server sends its session tickets as the handshake ends, before it
// answers anything: ask it something and read up to the first answer (or
// its close), which then came after every ticket. Tickets that never come
// are no failure.
asio::awaitable<void> read_tickets(asio::ip::tcp::socket& socket, SSL* ssl, BIO* out, const std::string& server_name,
                                   const base::SocketDeadline<asio::ip::tcp::socket>& deadline,
                                   std::array<std::uint8_t, 16384>& buf) {
  const unsigned char* protocol = nullptr;
  unsigned int protocol_size = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &protocol_size);
  std::string request;
  if (protocol_size == 2 && protocol[0] == 'h' && protocol[1] == '2') {
    // The connection preface and an empty SETTINGS frame.
    request = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  } else {
    request = "GET / HTTP/1.1\r\nHost: " + (server_name.empty() ? std::string("localhost") : server_name) +
              "\r\nConnection: close\r\n\r\n";
  }
  if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
    ERR_clear_error();
    co_return;
  }
  const auto failed = co_await flush(socket, out, buf);
  if (failed) co_return;
  std::array<char, 512> answer;
  while (!deadline.expired()) {
    const int r = SSL_read(ssl, answer.data(), static_cast<int>(answer.size()));
    if (r > 0 || SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) break;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    BIO_write(SSL_get_rbio(ssl), buf.data(), static_cast<int>(n));
  }
  ERR_clear_error();
}

std::string hex4(unsigned value) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "0x%04x", value & 0xffff);
  return text.data();
}

}  // namespace

asio::awaitable<Fetched> read_origin_flight(asio::ip::tcp::socket& socket, const std::string& server_name,
                                            std::chrono::seconds limit, asio::thread_pool& pool) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) co_return base::fail(openssl_error("cannot set up TLS"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set_ciphersuites(ctx.get(), kSuites) != 1 || SSL_CTX_set1_groups_list(ctx.get(), kGroups) != 1)
    co_return base::fail(openssl_error("cannot set up TLS"));
  if (SSL_CTX_set1_sigalgs_list(ctx.get(), kSchemes) != 1) SSL_CTX_set1_sigalgs_list(ctx.get(), kSchemesWithoutSha1);
  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) {
    BIO_free(in);
    BIO_free(out);
    co_return base::fail(openssl_error("cannot set up TLS"));
  }
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  if (!server_name.empty() && !base::parse_ip_address(server_name))
    SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
  SSL_set_alpn_protos(ssl.get(), kAlpn, sizeof kAlpn);
  SSL_set_tlsext_status_type(ssl.get(), TLSEXT_STATUSTYPE_ocsp);
  Seen seen;
  SSL_set_msg_callback(ssl.get(), on_message);
  SSL_set_msg_callback_arg(ssl.get(), &seen);

  base::SocketDeadline deadline(socket, limit);
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    const int r = SSL_do_handshake(ssl.get());
    if (auto failed = co_await flush(socket, out, buf)) co_return base::fail(std::move(*failed));
    if (r == 1) break;
    if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ) co_return base::fail(openssl_error("TLS handshake failed"));
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
    if (ec && deadline.expired()) co_return base::fail("no TLS answer within " + std::to_string(limit.count()) + " s");
    if (ec) co_return base::fail("read: " + ec.message());
    BIO_write(in, buf.data(), static_cast<int>(n));
  }
  co_await read_tickets(socket, ssl.get(), out, server_name, deadline, buf);
  if (seen.session_tickets.size() > kMostTickets) seen.session_tickets.resize(kMostTickets);
  // As a browser that got what it came for.
  SSL_shutdown(ssl.get());
  (void)co_await flush(socket, out, buf);
  ERR_clear_error();

  OriginFlight flight;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl.get());
  auto suite = cipher ? cloak::cipher_suite_from_wire(SSL_CIPHER_get_protocol_id(cipher)) : std::nullopt;
  if (!suite) co_return base::fail(std::string("the origin chose a suite the tunnel cannot use"));
  flight.suite = *suite;
  if (seen.encrypted_extensions.empty() || seen.certificate.empty() || seen.certificate_verify.size() < 8)
    co_return base::fail(std::string("the origin sent no certificate"));
  if (!certificate_entries(seen.certificate, flight.chain_length))
    co_return base::fail(std::string("the origin's Certificate message is malformed"));
  // The client takes each handshake message in one record.
  if (std::max(seen.certificate.size(), seen.encrypted_extensions.size()) > cloak::kMaxRecordContent)
    co_return base::fail("the origin's certificate chain (" + std::to_string(seen.certificate.size()) +
                         " bytes) does not fit one record");
  const auto& cv = seen.certificate_verify;
  flight.signature_scheme = static_cast<std::uint16_t>(cv[4] << 8 | cv[5]);
  flight.signature_size = std::size_t{cv[6]} << 8 | cv[7];
  flight.encrypted_extensions = std::move(seen.encrypted_extensions);
  flight.certificate = std::move(seen.certificate);
  flight.session_tickets = std::move(seen.session_tickets);
  X509* leaf = SSL_get0_peer_certificate(ssl.get());
  if (EVP_PKEY* key = leaf ? X509_get_pubkey(leaf) : nullptr) {
    std::shared_ptr<evp_pkey_st> origin_key(key, PkeyFree{});
    flight.stand_in =
        co_await asio::co_spawn(pool.get_executor(), make_stand_in(std::move(origin_key)), asio::use_awaitable);
  }
  co_return flight;
}

asio::awaitable<Fetched> fetch_origin_flight(asio::any_io_executor executor, MasqueradeOrigin origin,
                                             std::string server_name, std::chrono::seconds limit,
                                             asio::thread_pool& pool) {
  const auto ip = base::parse_ip_address(origin.host);
  auto target = ip ? to_target(*ip) : base::Destination::domain(origin.host);
  auto addresses = co_await resolve_target(target, pool);
  if (!addresses) co_return base::fail(std::move(addresses).error());
  auto socket = co_await connect_first(executor, *addresses, origin.port, limit);
  if (!socket) co_return base::fail("connect failed: " + socket.error());
  co_return co_await read_origin_flight(*socket, server_name, limit, pool);
}

std::string origin_flight_line(const MasqueradeOrigin& origin, const Fetched& fetched) {
  const auto ip = base::parse_ip_address(origin.host);
  const std::string where =
      ip ? base::format_host_port(*ip, origin.port) : base::format_host_port(origin.host, origin.port);
  if (!fetched)
    return "vorn-server: the origin " + where + ": cannot read its certificate chain (" + fetched.error() +
           "); reality handshakes go without a certificate until it can be read";
  const std::size_t n = fetched->chain_length;
  return "vorn-server: the origin " + where + ": certificate chain read (" + std::to_string(n) +
         (n == 1 ? " certificate, " : " certificates, ") + std::to_string(fetched->certificate.size()) +
         " bytes, signature scheme " + hex4(fetched->signature_scheme) + ", suite " +
         hex4(static_cast<unsigned>(fetched->suite)) + ")";
}

asio::awaitable<void> keep_origin_flight(std::shared_ptr<OriginFlightHolder> holder, MasqueradeOrigin origin,
                                         std::string server_name, std::chrono::seconds limit,
                                         std::shared_ptr<asio::thread_pool> pool,
                                         std::function<void(std::string_view)> log, bool have_flight,
                                         std::shared_ptr<asio::steady_timer> timer) {
  constexpr std::chrono::seconds kFirstRetry{1}, kLastRetry{300}, kRefresh{6 * 3600};
  std::chrono::seconds retry = kFirstRetry;
  auto next_retry = [&retry, kLastRetry] { return std::exchange(retry, std::min(retry * 2, kLastRetry)); };
  std::chrono::seconds wait = have_flight ? kRefresh : next_retry();
  for (;;) {
    timer->expires_after(wait);
    auto [ec] = co_await timer->async_wait(use_tuple);
    if (ec) co_return;
    auto fetched = co_await fetch_origin_flight(timer->get_executor(), origin, server_name, limit, *pool);
    log(origin_flight_line(origin, fetched));
    if (!fetched) {
      wait = next_retry();
      continue;
    }
    holder->set(std::make_shared<const OriginFlight>(std::move(*fetched)));
    retry = kFirstRetry;
    wait = kRefresh;
  }
}

}  // namespace vorn::server
