#include "cloak/veil_tls_connect.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/use_tuple.hpp"
#include "cloak/client_hello.hpp"
#include "cloak/reality_signal.hpp"
#include "cloak/server_hello.hpp"
#include "cloak/tls_constants.hpp"
#include "cloak/tls_key_schedule.hpp"
#include "cloak/tls_record_reader.hpp"
#include "crypto/constant_time.hpp"
#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "crypto/x25519.hpp"
#include "crypto/x509_verify.hpp"

namespace vorn::cloak {
namespace {

// The key pair for a fixed private key, or a fresh random one.
crypto::X25519KeyPair key_pair(const std::array<std::uint8_t, 32>* fixed_private) {
  if (!fixed_private) return crypto::generate_x25519();
  crypto::X25519KeyPair pair;
  std::copy(fixed_private->begin(), fixed_private->end(), pair.private_key.data());
  // Any 32 bytes form a valid X25519 private key, so this cannot fail.
  if (auto pub = crypto::x25519_public_key(pair.private_key.span())) pair.public_key = *pub;
  return pair;
}

struct PendingCertificateVerify {
  std::uint16_t scheme = 0;
  base::Bytes signature;
  base::Bytes transcript_hash;  // over everything before the CertificateVerify
};

// RFC 8446 section 4.4.3: 64 spaces, the context string, a zero byte, then the hash.
base::Bytes certificate_verify_content(base::ByteSpan transcript_hash) {
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  base::Bytes out(64 + kContext.size() + 1 + transcript_hash.size(), 0x20);
  std::copy(kContext.begin(), kContext.end(), out.begin() + 64);
  out[64 + kContext.size()] = 0;
  std::copy(transcript_hash.begin(), transcript_hash.end(), out.begin() + 64 + static_cast<long>(kContext.size()) + 1);
  return out;
}

// All state of one handshake; secrets wipe themselves when it is dropped.
class Handshake {
 public:
  Handshake(asio::ip::tcp::socket socket, VeilTlsConfig config)
      : socket_(std::move(socket)), config_(std::move(config)) {}
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake() {
    // Fixed inputs carry private keys like the random ones do.
    if (config_.fixed_inputs) {
      crypto::wipe(config_.fixed_inputs->private_key);
      crypto::wipe(config_.fixed_inputs->retry_private_key);
    }
  }

  asio::awaitable<base::Result<VeilTlsStream, VeilTlsError>> run();

 private:
  using Status = base::Status<VeilTlsError>;

  asio::awaitable<Status> send(base::ByteSpan bytes);
  asio::awaitable<base::Result<TlsRecord, VeilTlsError>> read_record();
  Status send_client_hello_into(base::Bytes& record, const std::optional<base::Bytes>& cookie);
  Status handle_server_hello(const ServerHello& sh);
  Status parse_certificate(base::ByteSpan body);
  Status check_server_authentication(base::ByteSpan transcript_hash);
  base::Bytes transcript_hash() const { return crypto::digest(hash_, transcript_); }

  asio::ip::tcp::socket socket_;
  VeilTlsConfig config_;
  TlsRecordReader reader_;
  base::Bytes transcript_;
  std::array<std::uint8_t, 32> random_{};
  std::array<std::uint8_t, 32> session_id_{};
  crypto::X25519KeyPair key_;
  CipherSuite suite_ = CipherSuite::Aes128GcmSha256;
  crypto::HashAlgorithm hash_ = crypto::HashAlgorithm::Sha256;
  base::Bytes server_session_id_;
  std::optional<TlsKeySchedule> schedule_;
  bool saw_certificate_ = false;
  std::vector<base::Bytes> certificates_;
  std::optional<PendingCertificateVerify> certificate_verify_;
};

asio::awaitable<base::Status<VeilTlsError>> Handshake::send(base::ByteSpan bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), base::use_tuple);
  if (ec) co_return base::fail(VeilTlsError::io(IoError::from(ec).message));
  if (n != bytes.size()) co_return base::fail(VeilTlsError::io(IoError::write_zero().message));
  co_return base::Unit{};
}

asio::awaitable<base::Result<TlsRecord, VeilTlsError>> Handshake::read_record() {
  auto rec = co_await reader_.read(socket_, RecordPhase::Handshake);
  if (!rec) co_return base::fail(VeilTlsError::io(rec.error().message));
  if (rec->type == static_cast<std::uint8_t>(ContentType::Alert)) {
    const auto& b = rec->body;
    co_return base::fail(b.size() >= 2 ? VeilTlsError::alert(b[0], b[1]) : VeilTlsError::alert(255, 255));
  }
  co_return std::move(*rec);
}

base::Status<VeilTlsError> Handshake::send_client_hello_into(base::Bytes& record,
                                                             const std::optional<base::Bytes>& cookie) {
  ClientHelloParams p;
  p.random = random_;
  p.session_id = session_id_;
  p.x25519_public = key_.public_key;
  p.server_name = config_.server_name;
  if (cookie) p.cookie = base::ByteSpan(*cookie);
  base::Bytes message = build_client_hello(p);
  transcript_.insert(transcript_.end(), message.begin(), message.end());
  record = client_hello_record(message);
  return base::Unit{};
}

base::Status<VeilTlsError> Handshake::handle_server_hello(const ServerHello& sh) {
  suite_ = sh.suite;
  hash_ = hash_of(suite_);
  server_session_id_.assign(sh.session_id.begin(), sh.session_id.end());
  const std::size_t at = transcript_.size();
  transcript_.insert(transcript_.end(), sh.message.begin(), sh.message.end());
  if (config_.reality) {
    // Too short to hold a signal: no reality server sent this.
    if (sh.session_id.size() < kRealitySignalSize) return base::fail(VeilTlsError::reality_signal_missing());
    // The transcript holds the ServerHello as if it echoed our session id;
    // the real one carries the signal checked at the end.
    if (sh.session_id.size() != 32 || sh.message.size() - 4 <= 66)
      return base::fail(VeilTlsError::parse("failed to normalize ServerHello session_id for transcript"));
    std::copy(session_id_.begin(), session_id_.end(), transcript_.begin() + at + sh.session_id_offset);
  }
  auto shared = crypto::x25519_shared(key_.private_key.span(), sh.x25519_public);
  if (!shared) return base::fail(VeilTlsError::parse("X25519 key exchange failed"));

  schedule_.emplace(suite_, shared->span());
  schedule_->derive_handshake_secrets(transcript_hash());
  return base::Unit{};
}

base::Status<VeilTlsError> Handshake::parse_certificate(base::ByteSpan body) {
  if (body.empty()) return base::fail(VeilTlsError::parse("Certificate handshake body is empty"));
  base::ByteReader r(body);
  std::uint8_t ctx_len = 0;
  std::uint32_t list_len = 0;
  if (!r.get_u8(ctx_len) || !r.skip(ctx_len) || !r.get_u24be(list_len))
    return base::fail(VeilTlsError::parse("Certificate handshake truncated (context/list length)"));
  base::ByteSpan list;
  if (!r.get_bytes(list_len, list)) return base::fail(VeilTlsError::parse("Certificate list length overflow"));
  base::ByteReader entries(list);
  certificates_.clear();
  while (!entries.empty()) {
    std::uint32_t n = 0;
    if (!entries.get_u24be(n)) return base::fail(VeilTlsError::parse("Certificate entry header truncated"));
    base::ByteSpan der;
    if (!entries.get_bytes(n, der)) return base::fail(VeilTlsError::parse("Certificate entry length overflow"));
    std::uint16_t ext_len = 0;
    if (!entries.get_u16be(ext_len)) return base::fail(VeilTlsError::parse("Certificate extensions length truncated"));
    if (!entries.skip(ext_len)) return base::fail(VeilTlsError::parse("Certificate extensions overflow"));
    certificates_.emplace_back(der.begin(), der.end());
  }
  if (certificates_.empty())
    return base::fail(VeilTlsError::certificate_invalid("server sent empty certificate chain"));
  saw_certificate_ = true;
  return base::Unit{};
}

base::Status<VeilTlsError> Handshake::check_server_authentication(base::ByteSpan) {
  if (!saw_certificate_)
    return base::fail(VeilTlsError::certificate_invalid("missing Certificate message in TLS handshake"));
  if (auto why = crypto::verify_certificate_chain(certificates_, config_.server_name, config_.trusted_certificate))
    return base::fail(VeilTlsError::certificate_invalid(*why));
  // A valid chain proves nothing unless the server also signed this
  // handshake with the certificate's key (RFC 8446 section 4.4.3).
  if (!certificate_verify_)
    return base::fail(VeilTlsError::certificate_invalid("missing CertificateVerify message in TLS handshake"));
  auto content = certificate_verify_content(certificate_verify_->transcript_hash);
  if (auto why = crypto::verify_tls13_signature(certificates_[0], certificate_verify_->scheme, content,
                                                certificate_verify_->signature))
    return base::fail(VeilTlsError::certificate_invalid(*why));
  return base::Unit{};
}

asio::awaitable<base::Result<VeilTlsStream, VeilTlsError>> Handshake::run() {
  if (config_.reality) config_.verify = false;
  const HandshakeInputs* fixed = config_.fixed_inputs ? &*config_.fixed_inputs : nullptr;
  if (fixed) {
    random_ = fixed->random;
    if (!config_.reality) session_id_ = fixed->session_id;
  } else {
    crypto::fill_random(random_);
    if (!config_.reality) crypto::fill_random(session_id_);
  }
  key_ = key_pair(fixed ? &fixed->private_key : nullptr);

  base::Bytes record;
  if (auto st = send_client_hello_into(record, std::nullopt); !st) co_return base::fail(st.error());
  if (auto st = co_await send(record); !st) co_return base::fail(st.error());

  bool retried = false;
  for (;;) {
    auto rec = co_await read_record();
    if (!rec) co_return base::fail(rec.error());
    if (rec->type != static_cast<std::uint8_t>(ContentType::Handshake))
      co_return base::fail(VeilTlsError::parse("expected Handshake, got " + std::to_string(rec->type)));
    auto sh = parse_server_hello(rec->body);
    if (!sh) co_return base::fail(sh.error());
    if (!sh->hello_retry) {
      if (auto st = handle_server_hello(*sh); !st) co_return base::fail(st.error());
      break;
    }
    if (retried) co_return base::fail(VeilTlsError::parse("second HelloRetryRequest not allowed"));
    retried = true;
    // The tunnel server's rule: the first ClientHello stays in the
    // transcript verbatim, followed by the HelloRetryRequest itself.
    transcript_.insert(transcript_.end(), sh->message.begin(), sh->message.end());
    std::optional<base::Bytes> cookie;
    if (sh->cookie) cookie.emplace(sh->cookie->begin(), sh->cookie->end());
    key_ = key_pair(fixed ? &fixed->retry_private_key : nullptr);
    if (auto st = send_client_hello_into(record, cookie); !st) co_return base::fail(st.error());
    if (auto st = co_await send(record); !st) co_return base::fail(st.error());
  }

  auto server_hs = traffic_protector(suite_, schedule_->server_handshake_secret());
  auto client_hs = traffic_protector(suite_, schedule_->client_handshake_secret());
  if (!server_hs || !client_hs) co_return base::fail(VeilTlsError::decrypt_failed());

  // Encrypted handshake: EncryptedExtensions ... Finished.
  base::Bytes server_finished_hash;
  bool finished = false;
  while (!finished) {
    auto rec = co_await read_record();
    if (!rec) co_return base::fail(rec.error());
    if (rec->type != static_cast<std::uint8_t>(ContentType::ApplicationData))
      co_return base::fail(VeilTlsError::parse("expected app_data for encrypted HS, got " + std::to_string(rec->type)));
    auto opened = server_hs->open(rec->header, rec->body);
    if (!opened) co_return base::fail(VeilTlsError::decrypt_failed());
    if (opened->inner_type == 0) co_return base::fail(VeilTlsError::parse("empty inner plaintext"));
    base::ByteSpan plain(rec->body.data(), opened->content_size);
    if (opened->inner_type == static_cast<std::uint8_t>(ContentType::Alert))
      co_return base::fail(plain.size() >= 2 ? VeilTlsError::alert(plain[0], plain[1]) : VeilTlsError::alert(255, 255));
    if (opened->inner_type != static_cast<std::uint8_t>(ContentType::Handshake))
      co_return base::fail(VeilTlsError::parse("expected Handshake, got " + std::to_string(opened->inner_type)));
    base::ByteReader msgs(plain);
    while (!msgs.empty() && !finished) {
      const base::ByteSpan whole = msgs.rest();
      std::uint8_t type = 0;
      std::uint32_t n = 0;
      if (!msgs.get_u8(type) || !msgs.get_u24be(n))
        co_return base::fail(VeilTlsError::parse("truncated HS message header in encrypted record"));
      base::ByteSpan body;
      if (!msgs.get_bytes(n, body))
        co_return base::fail(VeilTlsError::parse("HS message length overflows record payload"));
      const base::ByteSpan message = whole.first(kHandshakeHeaderSize + n);
      if (type == kHandshakeFinished) {
        const auto th = transcript_hash();
        transcript_.insert(transcript_.end(), message.begin(), message.end());
        if (config_.verify) {
          if (auto st = check_server_authentication(th); !st) co_return base::fail(st.error());
        }
        auto expect = schedule_->finished_verify_data(schedule_->server_handshake_secret(), th);
        if (!crypto::equal_constant_time(expect, body)) co_return base::fail(VeilTlsError::finished_mac_invalid());
        server_finished_hash = transcript_hash();
        finished = true;
        break;
      }
      if (type == kHandshakeCertificateVerify && config_.verify) {
        base::ByteReader cv(body);
        PendingCertificateVerify pending;
        base::ByteReader sig;
        if (!cv.get_u16be(pending.scheme) || !cv.get_u16_prefixed(sig) || !cv.empty())
          co_return base::fail(VeilTlsError::certificate_invalid("malformed CertificateVerify"));
        pending.signature.assign(sig.rest().begin(), sig.rest().end());
        pending.transcript_hash = transcript_hash();
        certificate_verify_ = std::move(pending);
      }
      if (type == kHandshakeCertificate && config_.verify) {
        if (auto st = parse_certificate(body); !st) co_return base::fail(st.error());
      }
      transcript_.insert(transcript_.end(), message.begin(), message.end());
    }
  }

  // Application secrets over the transcript through the server Finished.
  schedule_->derive_application_secrets(server_finished_hash);

  // Client Finished, under the client handshake keys. No ChangeCipherSpec.
  {
    auto verify_data = schedule_->finished_verify_data(schedule_->client_handshake_secret(), server_finished_hash);
    base::Bytes message;
    base::ByteWriter w(message);
    w.put_u8(kHandshakeFinished);
    w.put_u24be(static_cast<std::uint32_t>(verify_data.size()));
    w.put_bytes(verify_data);
    base::Bytes out;
    if (!client_hs->protect(message, ContentType::Handshake, out)) co_return base::fail(VeilTlsError::decrypt_failed());
    if (auto st = co_await send(out); !st) co_return base::fail(st.error());
  }

  if (config_.reality) {
    if (auto st =
            check_reality_signal(random_, key_.private_key.span(), config_.reality_public_key, server_session_id_);
        !st)
      co_return base::fail(st.error());
  }

  auto writer = traffic_protector(suite_, schedule_->client_application_secret());
  auto opener = traffic_protector(suite_, schedule_->server_application_secret());
  if (!writer || !opener) co_return base::fail(VeilTlsError::decrypt_failed());
  VeilTlsStream stream(std::move(socket_), std::move(reader_), std::move(*writer), std::move(*opener));
  if (config_.exporter) {
    // RFC 8446 section 7.5.
    const auto& ex = *config_.exporter;
    stream.set_exported_keying_material(schedule_->export_keying_material(ex.label, ex.context, ex.length));
  }
  co_return stream;
}

}  // namespace

asio::awaitable<base::Result<VeilTlsStream, VeilTlsError>> veil_tls_connect(asio::ip::tcp::socket socket,
                                                                            VeilTlsConfig config) {
  Handshake hs(std::move(socket), std::move(config));
  co_return co_await hs.run();
}

}  // namespace vorn::cloak
