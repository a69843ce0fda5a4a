// MuxError: how the stream multiplexer fails, for a stream operation or for
// the whole connection when its dispatcher ends. Texts live here, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cloak/io_error.hpp"
#include "cloak/transport_error.hpp"

namespace vorn::cloak {

// The encoding/decoding failure wrapped by MuxError::Kind::Mux.
struct MuxCodecError {
  enum class Kind : std::uint8_t { Io, PayloadTooLarge };
  Kind kind = Kind::Io;
  IoError io;            // Io
  std::size_t size = 0;  // PayloadTooLarge

  std::string message() const;
};

struct MuxError {
  enum class Kind : std::uint8_t { Closed, TooManyStreams, Mux, Transport, ShortFrame, LengthMismatch };
  Kind kind = Kind::Closed;
  std::optional<MuxCodecError> codec;       // Mux
  std::optional<TransportError> transport;  // Transport

  std::string message() const;

  static MuxError closed() { return {Kind::Closed, {}, {}}; }
  static MuxError too_many_streams() { return {Kind::TooManyStreams, {}, {}}; }
  static MuxError short_frame() { return {Kind::ShortFrame, {}, {}}; }
  static MuxError length_mismatch() { return {Kind::LengthMismatch, {}, {}}; }
  static MuxError io(IoError e) { return {Kind::Mux, MuxCodecError{MuxCodecError::Kind::Io, std::move(e), 0}, {}}; }
  static MuxError payload_too_large(std::size_t size) {
    return {Kind::Mux, MuxCodecError{MuxCodecError::Kind::PayloadTooLarge, {}, size}, {}};
  }
  static MuxError from_transport(TransportError e) { return {Kind::Transport, {}, std::move(e)}; }
};

}  // namespace vorn::cloak
