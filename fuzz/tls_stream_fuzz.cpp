// libFuzzer target: what a tunnel server can send after the handshake, read
// the way the multiplexer reads it: TLS record framing, record opening under
// a fixed key (suite picked by the first byte) and cloak records on top.
// The rest of the input is a list of chunks, each a kind byte, a 2-byte
// length and the bytes: raw wire bytes, a record sealed here with a chosen
// inner type (so opening succeeds and what follows it is reached), or a
// plaintext record of a chosen type. No input may crash the reader, and
// every frame it returns fits a cloak record.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "cloak/cloak_record.hpp"
#include "cloak/veil_tls_stream.hpp"
#include "preloaded_socketpair.hpp"

using namespace vorn;

namespace {

constexpr std::size_t kMaxWire = 150000;  // stays below the socket buffer: one write, no reader needed

std::optional<cloak::RecordProtector> protector(cloak::CipherSuite suite) {
  const base::Bytes key(cloak::key_size_of(suite), 0x4b), iv(12, 0x1f);
  return cloak::RecordProtector::create(suite, key, iv);
}

base::Bytes wire_from(base::ByteSpan in, cloak::CipherSuite suite) {
  auto sealer = protector(suite);
  base::Bytes wire;
  base::ByteReader r(in);
  while (!r.empty() && wire.size() < kMaxWire) {
    std::uint8_t kind = 0;
    std::uint16_t len = 0;
    base::ByteSpan bytes;
    if (!r.get_u8(kind) || !r.get_u16be(len)) break;
    if (!r.get_bytes(len, bytes)) {  // a short last chunk takes what is left
      bytes = r.rest();
      r.skip(bytes.size());
    }
    const auto type = static_cast<std::uint8_t>(kind >> 2);
    switch (kind & 3) {
      case 0:
      case 3: wire.insert(wire.end(), bytes.begin(), bytes.end()); break;
      case 1:
        if (bytes.size() <= cloak::kMaxRecordContent)
          sealer->protect(bytes, static_cast<cloak::ContentType>(type), wire);
        break;
      case 2:
        wire.insert(wire.end(), {type, 0x03, 0x03, static_cast<std::uint8_t>(bytes.size() >> 8),
                                 static_cast<std::uint8_t>(bytes.size())});
        wire.insert(wire.end(), bytes.begin(), bytes.end());
        break;
    }
  }
  if (wire.size() > kMaxWire) wire.resize(kMaxWire);
  return wire;
}

asio::awaitable<void> read_all(cloak::VeilTlsStream& stream) {
  // Bounded: every successful read consumes at least the 4-byte header.
  for (std::size_t i = 0; i <= kMaxWire / 4; ++i) {
    auto frame = co_await cloak::read_cloak_record(stream);
    if (!frame) co_return;
    if (frame->size() > cloak::kMaxCloakFrame) std::abort();
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const cloak::CipherSuite suites[] = {cloak::CipherSuite::Aes128GcmSha256, cloak::CipherSuite::Aes256GcmSha384,
                                       cloak::CipherSuite::ChaCha20Poly1305Sha256};
  const auto suite = suites[data[0] % 3];
  const base::Bytes wire = wire_from(base::ByteSpan(data + 1, size - 1), suite);

  const auto [reader, writer] = vorn::fuzz::preloaded_socketpair(wire);
  ::close(writer);

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.assign(asio::ip::tcp::v4(), reader);
  cloak::VeilTlsStream stream(std::move(socket), cloak::TlsRecordReader(), std::move(*protector(suite)),
                              std::move(*protector(suite)));
  asio::co_spawn(io, read_all(stream), asio::detached);
  io.run();
  return 0;
}
