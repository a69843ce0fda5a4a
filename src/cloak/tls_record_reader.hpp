// TlsRecordReader: pulls whole TLS records off a TCP socket through one
// reusable buffer (several records per socket read when they are there).
// It knows record framing only; decryption belongs to the caller.
#pragma once

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/io_error.hpp"
#include "cloak/record_protector.hpp"

namespace vorn::cloak {

// The handshake and the application phase word size and end-of-stream
// failures differently.
enum class RecordPhase : std::uint8_t { Handshake, Application };

struct TlsRecord {
  std::uint8_t type = 0;
  base::ByteSpan header;         // the 5 bytes as received
  std::span<std::uint8_t> body;  // valid until the next read; may be modified
};

class TlsRecordReader {
 public:
  TlsRecordReader();

  // The next record that is not a ChangeCipherSpec (those are skipped).
  asio::awaitable<base::Result<TlsRecord, IoError>> read(asio::ip::tcp::socket& socket, RecordPhase phase);
  // Waits until at least `n` unread bytes are there and shows them all,
  // consuming nothing: a look at a record header before trusting it.
  asio::awaitable<base::Result<base::ByteSpan, IoError>> peek(asio::ip::tcp::socket& socket, std::size_t n);
  // The bytes taken off the socket and not yet handed out as records.
  base::ByteSpan unread() const { return {buf_.data() + begin_, end_ - begin_}; }

 private:
  // Makes at least `n` unread bytes available; false with `error` set at end
  // of stream or on a socket failure.
  asio::awaitable<bool> fill(asio::ip::tcp::socket& socket, std::size_t n, std::error_code& error);

  base::Bytes buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vorn::cloak
