/*
 * Cuts a TCP byte stream into TLS records inside one fixed buffer. The unread bytes lie between
 * begin_ and end_: fill tops that range up, peek shows it, and read moves begin_ past a record.
 * Spans handed out point into the buffer, so a later fill may overwrite them. Calls share these
 * offsets across suspension points and must not overlap.
 */
#include "base/use_tuple.hpp"
#include "cloak/tls_record_reader.hpp"

#include <algorithm>
#include <cstring>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn::cloak {
namespace {

constexpr std::size_t kMaxRecordWire = kRecordHeaderSize + kMaxIncomingRecord;
// Room for four full records: one socket read takes in several records
// while the current one is still being served, and a bulk transfer costs
// one read per three or four records instead of one per record or so.
constexpr std::size_t kBufferSize = 4 * kMaxRecordWire;

}  // namespace

TlsRecordReader::TlsRecordReader() : buf_(kBufferSize) {}

asio::awaitable<bool> TlsRecordReader::fill(asio::ip::tcp::socket& socket, std::size_t n, std::error_code& error) {
  if (end_ - begin_ >= n) co_return true;
  // Moves data only when n bytes cannot fit between begin_ and the end of the buffer. With 1000
  // bytes and begin_ at 100, a need of 900 stays in place and 901 forces the move.
  if (buf_.size() - begin_ < n) {
    // Move the unread tail to the front; the bytes before begin_ are consumed.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Since n now fits behind begin_, each pass has free space to read into; an empty buffer would
  // yield 0 bytes and pass for end of stream.
  while (end_ - begin_ < n) {
    auto [ec, got] =
        co_await socket.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), base::use_tuple);
    if (ec || got == 0) {
      error = ec ? ec : asio::error::eof;
      co_return false;
    }
    end_ += got;
  }
  co_return true;
}

asio::awaitable<base::Result<base::ByteSpan, IoError>> TlsRecordReader::peek(asio::ip::tcp::socket& socket,
                                                                             std::size_t n) {
  std::error_code ec;
  // Capped at the buffer size, because fill could never gather more than that.
  if (!co_await fill(socket, std::min(n, buf_.size()), ec))
    co_return base::fail(ec == asio::error::eof ? IoError::early_eof() : IoError::from(ec));
  co_return unread();
}

asio::awaitable<base::Result<TlsRecord, IoError>> TlsRecordReader::read(asio::ip::tcp::socket& socket,
                                                                        RecordPhase phase) {
  for (;;) {
    std::error_code ec;
    if (!co_await fill(socket, kRecordHeaderSize, ec))
      co_return base::fail(ec == asio::error::eof ? IoError::early_eof() : IoError::from(ec));
    const std::uint8_t* h = buf_.data() + begin_;
    // Big-endian length: bytes 0x01 and 0x2c give 300.
    const std::size_t length = static_cast<std::size_t>(h[3]) << 8 | h[4];
    // Must come before the second fill, which relies on the whole record fitting in the buffer.
    if (length > kMaxIncomingRecord) {
      if (phase == RecordPhase::Handshake)
        co_return base::fail(IoError{IoErrorKind::InvalidData, "TLS record too large: " + std::to_string(length)});
      co_return base::fail(IoError{IoErrorKind::InvalidData, "TLS record too large"});
    }
    if (!co_await fill(socket, kRecordHeaderSize + length, ec)) {
      if (ec != asio::error::eof) co_return base::fail(IoError::from(ec));
      if (phase == RecordPhase::Handshake) co_return base::fail(IoError::early_eof());
      co_return base::fail(IoError{IoErrorKind::UnexpectedEof, "TLS record truncated"});
    }
    TlsRecord rec;
    // Goes through begin_ again instead of h, as the second fill may have moved the data.
    rec.type = buf_[begin_];
    rec.header = base::ByteSpan(buf_.data() + begin_, kRecordHeaderSize);
    rec.body = std::span<std::uint8_t>(buf_.data() + begin_ + kRecordHeaderSize, length);
    // Consumes the record before it is handed out; its bytes stay intact until another fill moves
    // the tail over them.
    begin_ += kRecordHeaderSize + length;
    if (rec.type == static_cast<std::uint8_t>(ContentType::ChangeCipherSpec)) continue;
    co_return rec;
  }
}

}  // namespace vorn::cloak
