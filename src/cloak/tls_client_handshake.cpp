/*
 * Runs the client side of a TLS 1.3 handshake as a state machine that does no I/O. The caller
 * passes records to advance, which runs steps until it needs another record, has output to flush,
 * or is done. The steps share transcript_, the running bytes of the handshake messages, and
 * schedule_, which turns hashes of them into keys, so the order of appending and hashing decides
 * whether both sides agree. With certificate checks on, the certificate messages are stored as
 * they arrive and judged at the server Finished; in reality mode the session id signal is checked
 * after the client Finished instead.
 */
#include "cloak/tls_client_handshake.hpp"

#include <algorithm>
#include <utility>

#include "cloak/client_hello.hpp"
#include "cloak/reality_signal.hpp"
#include "cloak/tls_constants.hpp"
#include "crypto/constant_time.hpp"
#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "crypto/x509_verify.hpp"

namespace vorn::cloak {
namespace {

// The key pair for a fixed private key, or a fresh random one.
crypto::X25519KeyPair key_pair(const std::array<std::uint8_t, 32>* fixed_private) {
  // The fixed key makes a handshake repeatable; the retry has a fixed key of its own.
  if (!fixed_private) return crypto::generate_x25519();
  crypto::X25519KeyPair pair;
  std::copy(fixed_private->begin(), fixed_private->end(), pair.private_key.data());
  // Any 32 bytes form a valid X25519 private key, so this cannot fail.
  if (auto pub = crypto::x25519_public_key(pair.private_key.span())) pair.public_key = *pub;
  return pair;
}

// RFC 8446 section 4.4.3: 64 spaces, the context string, a zero byte, then the hash.
base::Bytes certificate_verify_content(base::ByteSpan transcript_hash) {
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  // The buffer starts as all spaces and the rest is written over it, which leaves the 64-byte
  // prefix. With a SHA-256 hash the result is 64 + 33 + 1 + 32 = 130 bytes.
  base::Bytes out(64 + kContext.size() + 1 + transcript_hash.size(), 0x20);
  std::copy(kContext.begin(), kContext.end(), out.begin() + 64);
  out[64 + kContext.size()] = 0;
  std::copy(transcript_hash.begin(), transcript_hash.end(), out.begin() + 64 + static_cast<long>(kContext.size()) + 1);
  return out;
}

VeilTlsError alert_error(base::ByteSpan body) {
  // An alert is a level byte and a description byte. A shorter body still counts as an alert and
  // is reported as 255, 255.
  return body.size() >= 2 ? VeilTlsError::alert(body[0], body[1]) : VeilTlsError::alert(255, 255);
}

}  // namespace

TlsClientHandshake::TlsClientHandshake(VeilTlsConfig config) : config_(std::move(config)) {
  // Overrides whatever the caller set. Certificate and CertificateVerify are then not examined,
  // but they still enter the transcript, because the Finished hashes cover them.
  if (config_.reality) config_.verify = false;
}

TlsClientHandshake::~TlsClientHandshake() {
  // Fixed inputs carry private keys like the random ones do.
  if (config_.fixed_inputs) {
    crypto::wipe(config_.fixed_inputs->private_key);
    crypto::wipe(config_.fixed_inputs->retry_private_key);
  }
}

// A record is used at most once per call: exchange clears the pointer, so the next reading state
// returns Wait::Record. A ServerHello record, for example, moves the state to
// ReadEncryptedHandshake and the loop then asks for more. The first call also ends in
// Wait::Record, with the ClientHello in output_, so output has to be sent before waiting for the
// peer.
TlsClientHandshake::Step TlsClientHandshake::advance(const TlsRecord* record) {
  for (;;) {
    Outcome next = Next::Continue;
    switch (state_) {
      case State::SendClientHello: next = do_send_client_hello(); break;
      case State::ReadServerHello:
      case State::ReadServerHelloAfterRetry:
        if (!record) return Wait::Record;
        next = do_read_server_hello(*std::exchange(record, nullptr));
        break;
      case State::ReadEncryptedHandshake:
        if (!record) return Wait::Record;
        next = do_read_encrypted_handshake(*std::exchange(record, nullptr));
        break;
      case State::SendClientFinished: next = do_send_client_finished(); break;
      case State::CheckRealitySignal: next = do_check_reality_signal(); break;
      case State::InstallApplicationKeys: next = do_install_application_keys(); break;
      case State::Done: return Wait::Done;
    }
    if (!next) return base::fail(std::move(next.error()));
    if (*next == Next::Flush) return Wait::Flush;
  }
}

TlsClientHandshake::Outcome TlsClientHandshake::do_send_client_hello() {
  const HandshakeInputs* fixed = config_.fixed_inputs ? &*config_.fixed_inputs : nullptr;
  if (fixed) {
    random_ = fixed->random;
    // In reality mode session_id_ keeps its initial value. The same bytes go into the ClientHello
    // and later into the transcript copy of the ServerHello.
    if (!config_.reality) session_id_ = fixed->session_id;
  } else {
    crypto::fill_random(random_);
    if (!config_.reality) crypto::fill_random(session_id_);
  }
  key_ = key_pair(fixed ? &fixed->private_key : nullptr);
  write_client_hello(std::nullopt);
  state_ = State::ReadServerHello;
  return Next::Continue;
}

TlsClientHandshake::Outcome TlsClientHandshake::do_read_server_hello(const TlsRecord& record) {
  if (record.type == static_cast<std::uint8_t>(ContentType::Alert)) return base::fail(alert_error(record.body));
  if (record.type != static_cast<std::uint8_t>(ContentType::Handshake))
    return base::fail(VeilTlsError::parse("expected Handshake, got " + std::to_string(record.type)));
  auto sh = parse_server_hello(record.body);
  if (!sh) return base::fail(sh.error());
  if (!sh->hello_retry) {
    // Has to run before the protectors are made, since it sets suite_ and creates schedule_.
    if (auto st = handle_server_hello(*sh); !st) return base::fail(st.error());
    server_handshake_ = traffic_protector(suite_, schedule_->server_handshake_secret());
    client_handshake_ = traffic_protector(suite_, schedule_->client_handshake_secret());
    if (!server_handshake_ || !client_handshake_) return base::fail(VeilTlsError::decrypt_failed());
    state_ = State::ReadEncryptedHandshake;
    return Next::Continue;
  }
  // The state remembers that one retry has already happened, so a server cannot keep the client
  // looping.
  if (state_ == State::ReadServerHelloAfterRetry)
    return base::fail(VeilTlsError::parse("second HelloRetryRequest not allowed"));
  // The tunnel server's rule: the first ClientHello stays in the
  // transcript verbatim, followed by the HelloRetryRequest itself.
  transcript_.insert(transcript_.end(), sh->message.begin(), sh->message.end());
  // The retry gets a new key pair while random_ and session_id_ stay the same. From here on key_
  // matches the second ClientHello, which both the key exchange and the signal check depend on.
  key_ = key_pair(config_.fixed_inputs ? &config_.fixed_inputs->retry_private_key : nullptr);
  // The cookie is a view into this record, so it has to be used before the step returns.
  write_client_hello(sh->cookie);
  state_ = State::ReadServerHelloAfterRetry;
  return Next::Continue;
}

// Each record holds whole messages; the server Finished ends the flight and
// anything after it in the same record is ignored.
TlsClientHandshake::Outcome TlsClientHandshake::do_read_encrypted_handshake(const TlsRecord& record) {
  if (record.type == static_cast<std::uint8_t>(ContentType::Alert)) return base::fail(alert_error(record.body));
  if (record.type != static_cast<std::uint8_t>(ContentType::ApplicationData))
    return base::fail(VeilTlsError::parse("expected app_data for encrypted HS, got " + std::to_string(record.type)));
  // Decrypts inside the record's own buffer, so the spans taken from it below are valid only
  // during this step.
  auto opened = server_handshake_->open(record.header, record.body);
  if (!opened) return base::fail(VeilTlsError::decrypt_failed());
  if (opened->inner_type == 0) return base::fail(VeilTlsError::parse("empty inner plaintext"));
  base::ByteSpan plain(record.body.data(), opened->content_size);
  if (opened->inner_type == static_cast<std::uint8_t>(ContentType::Alert)) return base::fail(alert_error(plain));
  if (opened->inner_type != static_cast<std::uint8_t>(ContentType::Handshake))
    return base::fail(VeilTlsError::parse("expected Handshake, got " + std::to_string(opened->inner_type)));
  base::ByteReader msgs(plain);
  while (!msgs.empty()) {
    // Taken before the header is read, so that message can include the four header bytes, which
    // the transcript hash also covers.
    const base::ByteSpan whole = msgs.rest();
    std::uint8_t type = 0;
    std::uint32_t n = 0;
    if (!msgs.get_u8(type) || !msgs.get_u24be(n))
      return base::fail(VeilTlsError::parse("truncated HS message header in encrypted record"));
    base::ByteSpan body;
    if (!msgs.get_bytes(n, body)) return base::fail(VeilTlsError::parse("HS message length overflows record payload"));
    const base::ByteSpan message = whole.first(kHandshakeHeaderSize + n);
    if (type == kHandshakeFinished) {
      // handle_server_finished appends the message itself, because it needs hashes from both
      // before and after it; returning here avoids adding it twice.
      if (auto st = handle_server_finished(message, body); !st) return base::fail(st.error());
      state_ = State::SendClientFinished;
      return Next::Continue;
    }
    // Runs before the message is appended below, so the hash it stores ends with the message
    // before CertificateVerify, as the signature requires.
    if (type == kHandshakeCertificateVerify && config_.verify) {
      if (auto st = handle_certificate_verify(body); !st) return base::fail(st.error());
    }
    if (type == kHandshakeCertificate && config_.verify) {
      if (auto st = handle_certificate(body); !st) return base::fail(st.error());
    }
    transcript_.insert(transcript_.end(), message.begin(), message.end());
  }
  // No Finished yet: the state is unchanged, and advance asks for the next record of the flight.
  return Next::Continue;
}

// Under the client handshake keys. No ChangeCipherSpec.
TlsClientHandshake::Outcome TlsClientHandshake::do_send_client_finished() {
  // Application secrets over the transcript through the server Finished.
  schedule_->derive_application_secrets(server_finished_hash_);
  // Keyed with the client's handshake secret, over the transcript up to and including the server
  // Finished. The client's own Finished is not appended to transcript_.
  auto verify_data = schedule_->finished_verify_data(schedule_->client_handshake_secret(), server_finished_hash_);
  base::Bytes message;
  base::ByteWriter w(message);
  w.put_u8(kHandshakeFinished);
  w.put_u24be(static_cast<std::uint32_t>(verify_data.size()));
  w.put_bytes(verify_data);
  // protect appends, while write_client_hello assigns, so output_ has to be emptied once the
  // ClientHello is sent or those bytes would go out again.
  if (!client_handshake_->protect(message, ContentType::Handshake, output_))
    return base::fail(VeilTlsError::decrypt_failed());
  // The next state is set before returning Flush, so the following call to advance carries on from
  // there.
  state_ = config_.reality ? State::CheckRealitySignal : State::InstallApplicationKeys;
  return Next::Flush;
}

// Checked only once the client Finished is written.
TlsClientHandshake::Outcome TlsClientHandshake::do_check_reality_signal() {
  // Uses the session id as the server sent it, saved in handle_server_hello; the transcript copy
  // no longer holds the signal.
  if (auto st = check_reality_signal(random_, key_.private_key.span(), config_.reality_public_key, server_session_id_);
      !st)
    return base::fail(st.error());
  state_ = State::InstallApplicationKeys;
  return Next::Continue;
}

TlsClientHandshake::Outcome TlsClientHandshake::do_install_application_keys() {
  // New protectors start at sequence zero under the application secrets. The client secret is for
  // writing and the server secret for reading; swapping them would make both directions fail.
  auto writer = traffic_protector(suite_, schedule_->client_application_secret());
  auto opener = traffic_protector(suite_, schedule_->server_application_secret());
  if (!writer || !opener) return base::fail(VeilTlsError::decrypt_failed());
  application_keys_.emplace(ApplicationKeys{std::move(*writer), std::move(*opener), std::nullopt});
  if (config_.exporter) {
    // RFC 8446 section 7.5.
    const auto& ex = *config_.exporter;
    application_keys_->exported = schedule_->export_keying_material(ex.label, ex.context, ex.length);
  }
  state_ = State::Done;
  return Next::Continue;
}

void TlsClientHandshake::write_client_hello(const std::optional<base::ByteSpan>& cookie) {
  ClientHelloParams p;
  p.random = random_;
  p.session_id = session_id_;
  p.x25519_public = key_.public_key;
  p.server_name = config_.server_name;
  p.cookie = cookie;
  base::Bytes message = build_client_hello(p);
  // The transcript takes the bare handshake message; the record framing goes only into output_.
  transcript_.insert(transcript_.end(), message.begin(), message.end());
  output_ = client_hello_record(message);
}

base::Status<VeilTlsError> TlsClientHandshake::handle_server_hello(const ServerHello& sh) {
  suite_ = sh.suite;
  hash_ = hash_of(suite_);
  // A copy, because the span points into the current record and the signal is checked several
  // records later.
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
    // Has to happen before transcript_hash() below, or the derived secrets would differ from the
    // server's. If the transcript held 200 bytes before this message, the id starts at 200 + 39 =
    // 239. The size test above ensures room: 34 + 1 + 32 = 67 body bytes, hence more than 66.
    std::copy(session_id_.begin(), session_id_.end(), transcript_.begin() + at + sh.session_id_offset);
  }
  auto shared = crypto::x25519_shared(key_.private_key.span(), sh.x25519_public);
  if (!shared) return base::fail(VeilTlsError::parse("X25519 key exchange failed"));

  // suite_ must be set by now, as the schedule is built for it. The handshake secrets cover the
  // transcript through this ServerHello.
  schedule_.emplace(suite_, shared->span());
  schedule_->derive_handshake_secrets(transcript_hash());
  return base::Unit{};
}

base::Status<VeilTlsError> TlsClientHandshake::handle_certificate(base::ByteSpan body) {
  if (body.empty()) return base::fail(VeilTlsError::parse("Certificate handshake body is empty"));
  base::ByteReader r(body);
  std::uint8_t ctx_len = 0;
  std::uint32_t list_len = 0;
  if (!r.get_u8(ctx_len) || !r.skip(ctx_len) || !r.get_u24be(list_len))
    return base::fail(VeilTlsError::parse("Certificate handshake truncated (context/list length)"));
  base::ByteSpan list;
  if (!r.get_bytes(list_len, list)) return base::fail(VeilTlsError::parse("Certificate list length overflow"));
  base::ByteReader entries(list);
  // A later Certificate message replaces the stored chain instead of extending it.
  certificates_.clear();
  while (!entries.empty()) {
    std::uint32_t n = 0;
    if (!entries.get_u24be(n)) return base::fail(VeilTlsError::parse("Certificate entry header truncated"));
    base::ByteSpan der;
    if (!entries.get_bytes(n, der)) return base::fail(VeilTlsError::parse("Certificate entry length overflow"));
    std::uint16_t ext_len = 0;
    if (!entries.get_u16be(ext_len)) return base::fail(VeilTlsError::parse("Certificate extensions length truncated"));
    if (!entries.skip(ext_len)) return base::fail(VeilTlsError::parse("Certificate extensions overflow"));
    // Copied because the chain is verified only at the server Finished, which may arrive in a
    // later record. Per-entry extensions are skipped.
    certificates_.emplace_back(der.begin(), der.end());
  }
  if (certificates_.empty())
    return base::fail(VeilTlsError::certificate_invalid("server sent empty certificate chain"));
  // Set only once the chain has at least one entry, which is what lets check_server_authentication
  // use certificates_[0].
  saw_certificate_ = true;
  return base::Unit{};
}

base::Status<VeilTlsError> TlsClientHandshake::handle_certificate_verify(base::ByteSpan body) {
  base::ByteReader cv(body);
  PendingCertificateVerify pending;
  base::ByteReader sig;
  // The body must be exactly a scheme and a length-prefixed signature; leftover bytes are refused.
  if (!cv.get_u16be(pending.scheme) || !cv.get_u16_prefixed(sig) || !cv.empty())
    return base::fail(VeilTlsError::certificate_invalid("malformed CertificateVerify"));
  pending.signature.assign(sig.rest().begin(), sig.rest().end());
  // The hash is taken now because the transcript keeps growing, while the signature is checked
  // only at the Finished.
  pending.transcript_hash = transcript_hash();
  certificate_verify_ = std::move(pending);
  return base::Unit{};
}

base::Status<VeilTlsError> TlsClientHandshake::handle_server_finished(base::ByteSpan message, base::ByteSpan body) {
  // Must be taken before the insert: the server's MAC covers the transcript without its own
  // Finished, while server_finished_hash_ below includes it and feeds the application secrets and
  // the client Finished.
  const auto th = transcript_hash();
  transcript_.insert(transcript_.end(), message.begin(), message.end());
  if (config_.verify) {
    if (auto st = check_server_authentication(); !st) return st;
  }
  // RFC 8446 section 4.4.4: over the transcript up to, not including, this Finished.
  auto expect = schedule_->finished_verify_data(schedule_->server_handshake_secret(), th);
  if (!crypto::equal_constant_time(expect, body)) return base::fail(VeilTlsError::finished_mac_invalid());
  server_finished_hash_ = transcript_hash();
  return base::Unit{};
}

base::Status<VeilTlsError> TlsClientHandshake::check_server_authentication() {
  if (!saw_certificate_)
    return base::fail(VeilTlsError::certificate_invalid("missing Certificate message in TLS handshake"));
  // The verifiers return a reason on failure and nothing on success, so a true condition here
  // means refusal.
  if (auto why = crypto::verify_certificate_chain(certificates_, config_.server_name, config_.trusted_certificate))
    return base::fail(VeilTlsError::certificate_invalid(*why));
  // A valid chain proves nothing unless the server also signed this
  // handshake with the certificate's key (RFC 8446 section 4.4.3).
  if (!certificate_verify_)
    return base::fail(VeilTlsError::certificate_invalid("missing CertificateVerify message in TLS handshake"));
  auto content = certificate_verify_content(certificate_verify_->transcript_hash);
  // The first certificate is the server's own, so its key must have made the signature; the
  // content is rebuilt from the hash stored when CertificateVerify arrived.
  if (auto why = crypto::verify_tls13_signature(certificates_[0], certificate_verify_->scheme, content,
                                                certificate_verify_->signature))
    return base::fail(VeilTlsError::certificate_invalid(*why));
  return base::Unit{};
}

}  // namespace vorn::cloak
