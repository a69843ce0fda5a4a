// VeilTlsStream: the established TLS 1.3 connection as a byte stream of
// application data, after the handshake. Writes are cut into protected
// records of at most 16384 content bytes; reads open records one at a time
// and serve their content until consumed. One owner, no locking.
#pragma once

#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/io_error.hpp"
#include "cloak/record_protector.hpp"
#include "cloak/tls_record_reader.hpp"
#include "crypto/secret.hpp"

namespace vorn::cloak {

class VeilTlsStream {
 public:
  // `reader` carries any bytes the handshake already pulled off the socket.
  VeilTlsStream(asio::ip::tcp::socket socket, TlsRecordReader reader, RecordProtector write_protector,
                RecordProtector read_protector);

  VeilTlsStream(VeilTlsStream&&) noexcept = default;
  VeilTlsStream& operator=(VeilTlsStream&&) noexcept = default;

  asio::ip::tcp::socket& socket() { return socket_; }

  // Protects and writes every byte; returns once all records are handed to
  // the socket. The parts are sent as one contiguous stream of bytes.
  asio::awaitable<base::Status<IoError>> write_all(std::span<const base::ByteSpan> parts);
  asio::awaitable<base::Status<IoError>> write_all(base::ByteSpan bytes);
  // Protects the bytes into the pending output without touching the socket,
  // so several messages can leave in one socket write at the next flush.
  bool buffer_write(std::span<const base::ByteSpan> parts);
  // Pushes the pending output to the socket.
  asio::awaitable<base::Status<IoError>> flush();
  // Sends a close_notify alert (RFC 8446 section 6.1) after pending output.
  asio::awaitable<base::Status<IoError>> close_notify();

  // Fills `out` completely from decrypted application data.
  asio::awaitable<base::Status<IoError>> read_exact(std::span<std::uint8_t> out);
  // Copies what one record brings (or what is left of it), at least one
  // byte and at most `out.size()`; waits for a record when none is left.
  asio::awaitable<base::Result<std::size_t, IoError>> read_some(std::span<std::uint8_t> out);

  // The keying material exported at the end of the handshake, when requested.
  const std::optional<crypto::SecretBytes>& exported_keying_material() const { return exported_; }
  void set_exported_keying_material(crypto::SecretBytes ekm) { exported_ = std::move(ekm); }

  std::uint64_t write_sequence() const { return writer_.sequence(); }
  std::uint64_t read_sequence() const { return opener_.sequence(); }

 private:
  // Reads records until decrypted application data is there.
  asio::awaitable<base::Status<IoError>> next_plain();

  asio::ip::tcp::socket socket_;
  TlsRecordReader reader_;
  RecordProtector writer_;
  RecordProtector opener_;
  // Pending output is pending_[pending_sent_, pending_len_). The vector only
  // grows, so protecting a record never zero-fills memory first.
  base::Bytes pending_;
  std::size_t pending_len_ = 0;
  std::size_t pending_sent_ = 0;
  // Decrypted, not yet consumed content: a view into the reader's buffer.
  std::span<const std::uint8_t> plain_;
  std::optional<crypto::SecretBytes> exported_;
};

}  // namespace vorn::cloak
