#include "server/reality_accept.hpp"

#include <algorithm>

#include "cloak/reality_signal.hpp"
#include "cloak/tls_constants.hpp"
#include "cloak/tls_key_schedule.hpp"
#include "cloak/tls_record_reader.hpp"
#include "cloak/wire_constants.hpp"
#include "crypto/constant_time.hpp"
#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "server/client_hello_reader.hpp"

namespace vorn::server {
namespace {

using Status = base::Status<HandshakeError>;

base::Unexpected<HandshakeError> bad(std::string text) { return base::fail(HandshakeError{std::move(text)}); }

base::ByteSpan text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A plaintext record around `body`.
base::Bytes plain_record(cloak::ContentType type, base::ByteSpan body) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.put_u8(static_cast<std::uint8_t>(type));
  w.put_u16be(cloak::kTlsVersion12);
  // The length field has 16 bits, so a body must stay below 65536 bytes.
  w.put_u16be(static_cast<std::uint16_t>(body.size()));
  w.put_bytes(body);
  return out;
}

// ServerHello and HelloRetryRequest share one shape (RFC 8446 section 4.1.3);
// `key_share` is the extension body.
base::Bytes server_hello_message(base::ByteSpan random, base::ByteSpan session_id, cloak::CipherSuite suite,
                                 base::ByteSpan key_share) {
  base::Bytes out;
  base::ByteWriter w(out);
  w.put_u8(cloak::kHandshakeServerHello);
  // The length is filled in by patch_length once the body is complete. With a 32-byte session id
  // and a 36-byte key share the extensions take 6 + 40 = 46 bytes and the body 72 + 46 = 118, so
  // the whole message is 122 bytes long.
  const auto len = w.begin_length(3);
  w.put_u16be(cloak::kTlsVersion12);
  w.put_bytes(random);
  w.put_u8(static_cast<std::uint8_t>(session_id.size()));
  w.put_bytes(session_id);
  w.put_u16be(static_cast<std::uint16_t>(suite));
  // The null compression method, the one value TLS 1.3 allows.
  w.put_u8(0);
  const auto ext = w.begin_length(2);
  w.put_u16be(cloak::kExtSupportedVersions);
  w.put_u16be(2);
  w.put_u16be(cloak::kTlsVersion13);
  w.put_u16be(cloak::kExtKeyShare);
  w.put_u16be(static_cast<std::uint16_t>(key_share.size()));
  w.put_bytes(key_share);
  w.patch_length(ext, 2);
  w.patch_length(len, 3);
  return out;
}

class Handshake {
 public:
  Handshake(asio::ip::tcp::socket socket, const RealitySettings& settings, std::optional<Passthrough>* passthrough,
            ReplayCache* replay)
      : socket_(std::move(socket)), settings_(settings), passthrough_(passthrough), replay_(replay) {}

  asio::awaitable<base::Result<cloak::VeilTlsStream, HandshakeError>> run();

 private:
  // The first ClientHello when it is the tunnel client's and new; with a
  // passthrough anything else goes there, untouched.
  asio::awaitable<base::Result<ClientHelloInfo, HandshakeError>> read_tunnel_hello(base::Bytes& storage);
  asio::awaitable<base::Result<ClientHelloInfo, HandshakeError>> read_hello(base::Bytes& storage);
  asio::awaitable<Status> alert(std::uint8_t description);
  base::Bytes transcript_hash() const { return crypto::digest(hash_, transcript_); }

  asio::ip::tcp::socket socket_;
  const RealitySettings& settings_;
  std::optional<Passthrough>* passthrough_;
  ReplayCache* replay_;
  cloak::TlsRecordReader reader_;
  // Handshake messages without their record headers, rehashed from the start at each
  // transcript_hash call.
  base::Bytes transcript_;
  // Replaced in run once the suite is chosen, which must come before the first transcript_hash
  // call.
  crypto::HashAlgorithm hash_ = crypto::HashAlgorithm::Sha256;
};

// Callers ignore the status, since they already have an error of their own to return.
asio::awaitable<Status> Handshake::alert(std::uint8_t description) {
  const std::uint8_t body[2] = {cloak::kAlertLevelFatal, description};
  co_return co_await send_all(socket_, plain_record(cloak::ContentType::Alert, body));
}

// `storage` keeps the message alive: the reader's buffer is reused.
asio::awaitable<base::Result<ClientHelloInfo, HandshakeError>> Handshake::read_hello(base::Bytes& storage) {
  auto rec = co_await reader_.read(socket_, cloak::RecordPhase::Handshake);
  if (!rec) co_return bad("I/O: " + rec.error().message);
  if (rec->type != static_cast<std::uint8_t>(cloak::ContentType::Handshake))
    co_return bad("expected a handshake record, got type " + std::to_string(rec->type));
  storage.assign(rec->body.begin(), rec->body.end());
  auto ch = read_client_hello(storage);
  if (!ch) {
    co_await alert(cloak::kAlertIllegalParameter);
    co_return bad(ch.error());
  }
  co_return std::move(*ch);
}

asio::awaitable<base::Result<ClientHelloInfo, HandshakeError>> Handshake::read_tunnel_hello(base::Bytes& storage) {
  if (passthrough_ != nullptr)
    co_return co_await server::read_tunnel_hello(socket_, reader_, storage, HelloShape::Reality, replay_,
                                                 *passthrough_);
  auto hello = co_await read_hello(storage);
  if (hello && replay_ != nullptr && hello->x25519_share &&
      replay_->see(hello->random, *hello->x25519_share) == ReplayCache::Sight::Replay)
    co_return bad("replayed ClientHello");
  co_return hello;
}

asio::awaitable<base::Result<cloak::VeilTlsStream, HandshakeError>> Handshake::run() {
  base::Bytes first_storage, second_storage;
  auto first = co_await read_tunnel_hello(first_storage);
  if (!first) co_return base::fail(first.error());
  // The transcript rule replaces the server's session id by the client's,
  // which needs both to be 32 bytes long.
  if (!first->offers_tls13 || first->suites.empty() || first->session_id.size() != 32) {
    co_await alert(cloak::kAlertHandshakeFailure);
    co_return bad("ClientHello offers no TLS 1.3 session this server can answer");
  }
  const std::shared_ptr<const OriginFlight> origin =
      settings_.origin_flight ? settings_.origin_flight->get() : std::shared_ptr<const OriginFlight>();
  const auto offered = [&](cloak::CipherSuite s) {
    return std::find(first->suites.begin(), first->suites.end(), s) != first->suites.end();
  };
  auto suite = first->suites.front();
  if (settings_.preferred_suite && offered(*settings_.preferred_suite)) suite = *settings_.preferred_suite;
  else if (origin && offered(origin->suite)) suite = origin->suite;
  hash_ = cloak::hash_of(suite);
  transcript_.assign(first->message.begin(), first->message.end());

  ClientHelloInfo hello = *first;
  if (settings_.hello_retry_request || !hello.x25519_share) {
    // The tunnel's form: key_share holds the group and an empty key, and
    // the first ClientHello stays in the transcript verbatim.
    base::Bytes retry_share;
    base::ByteWriter rw(retry_share);
    rw.put_u16be(cloak::kGroupX25519);
    rw.put_u16be(0);
    const auto retry_random = crypto::sha256(text_bytes("HelloRetryRequest"));
    auto retry = server_hello_message(retry_random, hello.session_id, suite, retry_share);
    if (auto st = co_await send_all(socket_, plain_record(cloak::ContentType::Handshake, retry)); !st)
      co_return base::fail(st.error());
    transcript_.insert(transcript_.end(), retry.begin(), retry.end());
    auto second = co_await read_hello(second_storage);
    if (!second) co_return base::fail(second.error());
    if (!second->x25519_share || second->random != first->random ||
        !std::equal(second->session_id.begin(), second->session_id.end(), first->session_id.begin(),
                    first->session_id.end())) {
      co_await alert(cloak::kAlertIllegalParameter);
      co_return bad("second ClientHello does not follow the HelloRetryRequest");
    }
    transcript_.insert(transcript_.end(), second->message.begin(), second->message.end());
    hello = *second;
  }

  auto ephemeral = crypto::generate_x25519();
  auto shared = crypto::x25519_shared(ephemeral.private_key.span(), *hello.x25519_share);
  auto reality_shared = crypto::x25519_shared(settings_.private_key.span(), *hello.x25519_share);
  if (!shared || !reality_shared) {
    co_await alert(cloak::kAlertIllegalParameter);
    co_return bad("X25519 key exchange failed");
  }

  // Session id: the signal in the first 16 bytes, random bytes after it.
  std::array<std::uint8_t, 32> session_id{};
  crypto::fill_random(session_id);
  std::fill_n(session_id.begin(), cloak::kRealitySignalSize, 0);
  const auto signal = cloak::reality_signal(hello.random, reality_shared->span(), session_id);
  std::copy(signal.begin(), signal.end(), session_id.begin());

  std::array<std::uint8_t, 32> server_random{};
  crypto::fill_random(server_random);
  base::Bytes share;
  base::ByteWriter sw(share);
  sw.put_u16be(cloak::kGroupX25519);
  sw.put_u16be(cloak::kX25519KeySize);
  sw.put_bytes(ephemeral.public_key);
  auto server_hello = server_hello_message(server_random, session_id, suite, share);
  base::Bytes out = plain_record(cloak::ContentType::Handshake, server_hello);
  // The compatibility ChangeCipherSpec an ordinary TLS 1.3 server sends.
  static constexpr std::uint8_t kCcs[1] = {1};
  auto ccs = plain_record(cloak::ContentType::ChangeCipherSpec, kCcs);
  out.insert(out.end(), ccs.begin(), ccs.end());
  // Session id offset: header 4, version 2, random 32, length byte 1.
  std::copy(hello.session_id.begin(), hello.session_id.end(), server_hello.begin() + 39);
  transcript_.insert(transcript_.end(), server_hello.begin(), server_hello.end());

  cloak::TlsKeySchedule schedule(suite, shared->span());
  schedule.derive_handshake_secrets(transcript_hash());
  auto server_hs_protector = cloak::traffic_protector(suite, schedule.server_handshake_secret());
  auto client_hs_protector = cloak::traffic_protector(suite, schedule.client_handshake_secret());
  if (!server_hs_protector || !client_hs_protector) co_return bad("cannot set up handshake protection");

  // With the origin's flight: its EncryptedExtensions and Certificate, a
  // CertificateVerify of its size and the Finished, each in a record of its
  // own as a web server sends them. Without: EncryptedExtensions (empty)
  // and Finished in one record.
  base::Bytes flight;
  const auto add = [&](base::ByteSpan message) {
    transcript_.insert(transcript_.end(), message.begin(), message.end());
  };
  const auto seal = [&](base::ByteSpan content) {
    return server_hs_protector->protect(content, cloak::ContentType::Handshake, out);
  };
  bool sealed = true;
  if (origin) {
    add(origin->encrypted_extensions);
    add(origin->certificate);
    const auto verify = certificate_verify_message(*origin, transcript_hash());
    add(verify);
    sealed = seal(origin->encrypted_extensions) && seal(origin->certificate) && seal(verify);
  } else {
    flight = {cloak::kHandshakeEncryptedExtensions, 0, 0, 2, 0, 0};
    add(flight);
  }
  {
    auto verify_data = schedule.finished_verify_data(schedule.server_handshake_secret(), transcript_hash());
    const std::size_t at = flight.size();
    flight.insert(flight.end(), {cloak::kHandshakeFinished, 0, 0, static_cast<std::uint8_t>(verify_data.size())});
    flight.insert(flight.end(), verify_data.begin(), verify_data.end());
    add(base::ByteSpan(flight).subspan(at));
  }
  if (!sealed || !seal(flight)) co_return bad("cannot protect the handshake");
  if (auto st = co_await send_all(socket_, out); !st) co_return base::fail(st.error());

  const auto server_finished_hash = transcript_hash();
  schedule.derive_application_secrets(server_finished_hash);

  // The client Finished: one record under the client handshake key.
  auto rec = co_await reader_.read(socket_, cloak::RecordPhase::Handshake);
  if (!rec) co_return bad("I/O: " + rec.error().message);
  if (rec->type == static_cast<std::uint8_t>(cloak::ContentType::Alert)) {
    const auto& b = rec->body;
    co_return bad(b.size() >= 2 ? "client alert " + std::to_string(b[0]) + "/" + std::to_string(b[1])
                                : std::string("client alert"));
  }
  if (rec->type != static_cast<std::uint8_t>(cloak::ContentType::ApplicationData))
    co_return bad("expected the encrypted client Finished, got record type " + std::to_string(rec->type));
  auto opened = client_hs_protector->open(rec->header, rec->body);
  if (!opened) {
    co_await alert(cloak::kAlertDecryptError);
    co_return bad("client Finished does not decrypt");
  }
  const base::ByteSpan plain(rec->body.data(), opened->content_size);
  {
    auto expect = schedule.finished_verify_data(schedule.client_handshake_secret(), server_finished_hash);
    base::ByteReader r(plain);
    std::uint8_t type = 0;
    std::uint32_t length = 0;
    base::ByteSpan verify_data;
    const bool shaped = opened->inner_type == static_cast<std::uint8_t>(cloak::ContentType::Handshake) &&
                        r.get_u8(type) && r.get_u24be(length) && type == cloak::kHandshakeFinished &&
                        r.get_bytes(length, verify_data) && r.empty();
    if (!shaped || !crypto::equal_constant_time(expect, verify_data)) {
      co_await alert(cloak::kAlertDecryptError);
      co_return bad("client Finished MAC invalid");
    }
  }

  auto writer = cloak::traffic_protector(suite, schedule.server_application_secret());
  auto opener = cloak::traffic_protector(suite, schedule.client_application_secret());
  if (!writer || !opener) co_return bad("cannot set up record protection");
  // The session tickets the origin sends as its handshake ends, in its
  // sizes; the client drops them.
  if (origin && !origin->session_tickets.empty()) {
    base::Bytes tickets;
    for (const auto& shape : origin->session_tickets) {
      const auto ticket = session_ticket_like(shape);
      if (!writer->protect(ticket, cloak::ContentType::Handshake, tickets)) co_return bad("cannot protect a ticket");
    }
    if (auto st = co_await send_all(socket_, tickets); !st) co_return base::fail(st.error());
  }
  auto exported = schedule.export_keying_material(cloak::kExporterLabel, cloak::kExporterContext, 32);
  cloak::VeilTlsStream stream(std::move(socket_), std::move(reader_), std::move(*writer), std::move(*opener));
  stream.set_exported_keying_material(std::move(exported));
  co_return stream;
}

}  // namespace

asio::awaitable<base::Result<cloak::VeilTlsStream, HandshakeError>> accept_reality(
    asio::ip::tcp::socket socket, const RealitySettings& settings, std::optional<Passthrough>* passthrough,
    ReplayCache* replay) {
  Handshake handshake(std::move(socket), settings, passthrough, replay);
  co_return co_await handshake.run();
}

}  // namespace vorn::server
