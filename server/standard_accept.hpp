// Standard mode: the serving handshake is OpenSSL's own TLS 1.3 server, fed
// record by record through memory buffers so no socket call ever blocks.
// Once it completes, the traffic secrets move to our record layer. Other
// hellos may be handed on unanswered.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "cloak/veil_tls_stream.hpp"
#include "server/handshake_error.hpp"
#include "server/hello_gate.hpp"
#include "server/replay_cache.hpp"

namespace vorn::server {

// The certificate chain and key, loaded once and shared by all connections.
class StandardTlsContext {
 public:
  // `web_server` answers as the masquerade's web server would: it takes the
  // usual groups and selects http/1.1 by ALPN when the client offers it.
  static base::Result<std::shared_ptr<StandardTlsContext>, HandshakeError> load(const std::string& certificate_file,
                                                                                const std::string& private_key_file,
                                                                                bool web_server = false);
  ~StandardTlsContext();
  StandardTlsContext(const StandardTlsContext&) = delete;
  StandardTlsContext& operator=(const StandardTlsContext&) = delete;

  void* native() const { return ctx_; }

 private:
  explicit StandardTlsContext(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // SSL_CTX
};

// The stream carries the exported keying material for authentication. With
// `passthrough`, a first record that is not the tunnel client's own hello,
// or one `replay` has seen, is left unanswered: the socket and the bytes read
// land there (for the masquerade origin's TLS port) before any TLS is spoken.
asio::awaitable<base::Result<cloak::VeilTlsStream, HandshakeError>> accept_standard(
    asio::ip::tcp::socket socket, std::shared_ptr<const StandardTlsContext> context, ReplayCache* replay = nullptr,
    std::optional<Passthrough>* passthrough = nullptr);

}  // namespace vorn::server
