#include "server/hello_gate.hpp"

#include "cloak/record_protector.hpp"
#include "cloak/tls_constants.hpp"

namespace vorn::server {
namespace {

base::Unexpected<HandshakeError> io_failure(const cloak::IoError& e) {
  return base::fail(HandshakeError{"I/O: " + e.message});
}

// Everything taken off the socket so far goes with it.
base::Unexpected<HandshakeError> pass_on(asio::ip::tcp::socket& socket, const cloak::TlsRecordReader& reader,
                                         base::ByteSpan consumed, std::optional<Passthrough>& passthrough) {
  base::Bytes read(consumed.begin(), consumed.end());
  const auto unread = reader.unread();
  read.insert(read.end(), unread.begin(), unread.end());
  passthrough.emplace(Passthrough{std::move(socket), std::move(read)});
  return base::fail(HandshakeError{std::string(kPassedOn)});
}

// A plaintext handshake record header (RFC 8446 section 5.1) whose length
// the tunnel client's hello can have.
bool tunnel_record_header(base::ByteSpan h) {
  const std::size_t length = std::size_t{h[3]} << 8 | h[4];
  return h[0] == static_cast<std::uint8_t>(cloak::ContentType::Handshake) && h[1] == 3 && tunnel_hello_size(length);
}

}  // namespace

asio::awaitable<base::Result<ClientHelloInfo, HandshakeError>> read_tunnel_hello(
    asio::ip::tcp::socket& socket, cloak::TlsRecordReader& reader, base::Bytes& storage, HelloShape shape,
    ReplayCache* replay, std::optional<Passthrough>& passthrough) {
  // Bytes that are no TLS record at all (plain HTTP, say) must not make us
  // wait for a header, nor a header for a length the client never sends.
  auto first = co_await reader.peek(socket, 1);
  if (!first) co_return io_failure(first.error());
  if ((*first)[0] != static_cast<std::uint8_t>(cloak::ContentType::Handshake))
    co_return pass_on(socket, reader, {}, passthrough);
  auto head = co_await reader.peek(socket, cloak::kRecordHeaderSize);
  if (!head) co_return io_failure(head.error());
  if (!tunnel_record_header(*head)) co_return pass_on(socket, reader, {}, passthrough);
  auto rec = co_await reader.read(socket, cloak::RecordPhase::Handshake);
  if (!rec) co_return io_failure(rec.error());
  storage.assign(rec->header.begin(), rec->header.end());
  storage.insert(storage.end(), rec->body.begin(), rec->body.end());
  auto ch = read_client_hello(base::ByteSpan(storage).subspan(cloak::kRecordHeaderSize));
  if (!ch || !is_tunnel_client_hello(*ch, shape)) co_return pass_on(socket, reader, storage, passthrough);
  // The tunnel client's hello carries no secret; what can be checked before
  // answering is that its random and key share are new.
  if (replay != nullptr && replay->see(ch->random, *ch->x25519_share) == ReplayCache::Sight::Replay)
    co_return pass_on(socket, reader, storage, passthrough);
  co_return std::move(*ch);
}

}  // namespace vorn::server
