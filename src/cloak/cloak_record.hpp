// Cloak records: the length-and-padding envelope (2-byte frame length,
// 2-byte padding length, both little-endian) around each multiplexer frame
// inside the TLS stream. This client always writes a padding length of 0.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/io_error.hpp"

namespace vorn::cloak {

class VeilTlsStream;

inline constexpr std::size_t kCloakHeaderSize = 4;
inline constexpr std::size_t kMaxCloakFrame = 65535;

struct RecordError {
  enum class Kind : std::uint8_t { TooShort, FrameTooLarge, LengthMismatch };
  Kind kind;
  std::size_t size = 0;  // TooShort and FrameTooLarge
  std::size_t declared_frame = 0;
  std::size_t declared_padding = 0;
  std::size_t actual_total = 0;

  static RecordError too_short(std::size_t size) { return {Kind::TooShort, size}; }
  static RecordError frame_too_large(std::size_t size) { return {Kind::FrameTooLarge, size}; }
  static RecordError length_mismatch(std::size_t frame, std::size_t padding, std::size_t total) {
    return {Kind::LengthMismatch, 0, frame, padding, total};
  }
  std::string message() const;
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// A failure of the cloak operations: the stream's I/O error or a framing error.
struct CloakError {
  std::variant<IoError, RecordError> error;
  std::string message() const;
};

asio::awaitable<base::Status<CloakError>> write_cloak_record(VeilTlsStream& stream, base::ByteSpan frame);
// Protects the record into the stream's pending output; VeilTlsStream::flush
// sends everything queued in one socket write.
base::Status<CloakError> queue_cloak_record(VeilTlsStream& stream, base::ByteSpan frame);
// Same for a frame given as consecutive parts (a header and a payload kept
// apart), so the payload is never copied next to its header.
base::Status<CloakError> queue_cloak_record(VeilTlsStream& stream, base::ByteSpan part1, base::ByteSpan part2);
asio::awaitable<base::Result<base::Bytes, CloakError>> read_cloak_record(VeilTlsStream& stream);

// Whole-buffer form for a peer that receives records one at a time: the
// frame inside `record`, which must be exactly header, frame and padding.
base::Result<base::ByteSpan, RecordError> decode_cloak_record(base::ByteSpan record);

}  // namespace vorn::cloak
