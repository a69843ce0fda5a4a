/*
 * Carries multiplexer frames through the TLS stream, each behind a four-byte header. Writers check
 * the size first, then pass header and frame as a list of spans, either awaiting the write or
 * adding to output that a later flush sends. The reader takes one header and then exactly the
 * bytes it announces, so reads must not overlap or the record boundaries are lost.
 */
#include "cloak/cloak_record.hpp"

#include "cloak/buffer_recycler.hpp"
#include "cloak/veil_tls_stream.hpp"

namespace vorn::cloak {
namespace {

// Low byte first: a 300-byte frame gives 0x2c, 0x01, 0, 0. Callers check the size beforehand,
// since anything above 65535 would lose its high bits here.
std::array<std::uint8_t, kCloakHeaderSize> header_for(std::size_t frame_size) {
  return {static_cast<std::uint8_t>(frame_size), static_cast<std::uint8_t>(frame_size >> 8), 0, 0};
}

}  // namespace

asio::awaitable<base::Status<CloakError>> write_cloak_record(VeilTlsStream& stream, base::ByteSpan frame) {
  if (frame.size() > kMaxCloakFrame) co_return base::fail(CloakError{RecordError::frame_too_large(frame.size())});
  // A named local, because parts only refers to these bytes and they must outlive the suspended
  // write.
  auto header = header_for(frame.size());
  // Header and frame go out as one byte sequence without being copied together.
  const base::ByteSpan parts[2] = {header, frame};
  if (auto st = co_await stream.write_all(parts); !st) co_return base::fail(CloakError{std::move(st).error()});
  co_return base::Unit{};
}

base::Status<CloakError> queue_cloak_record(VeilTlsStream& stream, base::ByteSpan frame) {
  if (frame.size() > kMaxCloakFrame) return base::fail(CloakError{RecordError::frame_too_large(frame.size())});
  auto header = header_for(frame.size());
  const base::ByteSpan parts[2] = {header, frame};
  if (!stream.buffer_write(parts))
    return base::fail(CloakError{IoError{IoErrorKind::Other, "TLS record protection failed"}});
  return base::Unit{};
}

base::Status<CloakError> queue_cloak_record(VeilTlsStream& stream, base::ByteSpan part1, base::ByteSpan part2) {
  const std::size_t frame = part1.size() + part2.size();
  if (frame > kMaxCloakFrame) return base::fail(CloakError{RecordError::frame_too_large(frame)});
  auto header = header_for(frame);
  const base::ByteSpan parts[3] = {header, part1, part2};
  if (!stream.buffer_write(parts))
    return base::fail(CloakError{IoError{IoErrorKind::Other, "TLS record protection failed"}});
  return base::Unit{};
}

asio::awaitable<base::Result<base::Bytes, CloakError>> read_cloak_record(VeilTlsStream& stream) {
  std::uint8_t header[kCloakHeaderSize];
  if (auto st = co_await stream.read_exact(header); !st) co_return base::fail(CloakError{std::move(st).error()});
  base::ByteReader r(header);
  std::uint16_t frame = 0, padding = 0;
  r.get_u16le(frame);
  r.get_u16le(padding);
  // Widened before adding, as two 16-bit lengths can reach 131070. The limit applies to the sum,
  // so 65000 plus 1000 is refused although each fits alone.
  const std::size_t total = std::size_t{frame} + padding;
  if (total > kMaxCloakFrame) co_return base::fail(CloakError{RecordError::frame_too_large(total)});
  // Every byte is overwritten by the read below.
  base::Bytes body = take_buffer(total);
  if (auto st = co_await stream.read_exact(body); !st) co_return base::fail(CloakError{std::move(st).error()});
  // The padding had to be read to bring the stream to the next header; cutting the tail now leaves
  // only the frame.
  body.resize(frame);
  co_return body;
}

}  // namespace vorn::cloak
