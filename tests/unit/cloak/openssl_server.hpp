// A real TLS 1.3 peer for handshake tests: OpenSSL's own server on one end
// of a loopback connection, in a thread, with fresh P-256 certificates
// (self-signed, or issued by a test CA and sent with its chain).
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/bytes.hpp"
#include "support/native_socket.hpp"

namespace vorn::cloak::fixture {

// A fresh P-256 key and a certificate for it: a server certificate for
// `name` (subjectAltName DNS:name unless `alt_names` says otherwise, "" for
// none: the name is then only the subject CN), or a CA named `name`;
// signed by `issuer`, or by itself when there is none.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  base::Bytes der;

  Identity(const char* name, bool is_ca, const Identity* issuer, const char* alt_names = nullptr) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : subject);
    if (is_ca) {
      add_extension(NID_basic_constraints, "critical,CA:TRUE");
      add_extension(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else if (!alt_names) {
      add_extension(NID_subject_alt_name, (std::string("DNS:") + name).c_str());
    } else if (*alt_names) {
      add_extension(NID_subject_alt_name, alt_names);
    }
    X509_sign(cert, issuer ? issuer->key : key, EVP_sha256());
    int n = i2d_X509(cert, nullptr);
    der.resize(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
  }
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

 private:
  void add_extension(int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
};

// A self-signed server certificate for `host`.
struct SelfSigned : Identity {
  explicit SelfSigned(const char* host) : Identity(host, false, nullptr) {}
};

struct ServerOptions {
  const char* ciphersuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
  const char* groups = "X25519";
  std::string export_label;
  std::string export_context;
  std::size_t echo_bytes = 0;          // read this many bytes, then write them back reversed
  std::vector<const Identity*> chain;  // sent after the end-entity certificate
};

// Runs the server on `fd` (which it closes) in its own thread.
class OpenSslServer {
 public:
  OpenSslServer(asio::ip::tcp::socket::native_handle_type fd, const Identity& id, ServerOptions opt)
      : opt_(std::move(opt)) {
    vorn::test::ignore_sigpipe();
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, opt_.ciphersuites);
    SSL_CTX_set1_groups_list(ctx_, opt_.groups);
    SSL_CTX_use_certificate(ctx_, id.cert);
    SSL_CTX_use_PrivateKey(ctx_, id.key);
    for (const Identity* c : opt_.chain) SSL_CTX_add1_chain_cert(ctx_, c->cert);
    thread_ = std::thread([this, fd] { serve(fd); });
  }
  ~OpenSslServer() {
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  void join() { thread_.join(); }

  bool accepted = false;
  base::Bytes exported;
  base::Bytes received;

 private:
  void serve(asio::ip::tcp::socket::native_handle_type fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, static_cast<int>(fd));
    if (SSL_accept(ssl) == 1) {
      accepted = true;
      if (!opt_.export_label.empty()) {
        exported.resize(32);
        SSL_export_keying_material(
            ssl, exported.data(), exported.size(), opt_.export_label.data(), opt_.export_label.size(),
            reinterpret_cast<const unsigned char*>(opt_.export_context.data()), opt_.export_context.size(), 1);
      }
      received.resize(opt_.echo_bytes);
      std::size_t got = 0;
      while (got < received.size()) {
        int n = SSL_read(ssl, received.data() + got, static_cast<int>(received.size() - got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      received.resize(got);
      base::Bytes reply(received.rbegin(), received.rend());
      if (!reply.empty()) SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }
    SSL_free(ssl);
    vorn::test::close_native_socket(fd);
  }

  ServerOptions opt_;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace vorn::cloak::fixture
