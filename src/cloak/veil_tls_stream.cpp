#include "base/use_tuple.hpp"
#include "cloak/veil_tls_stream.hpp"

#include <algorithm>
#include <cstring>

#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn::cloak {
namespace {

// Protected records are gathered up to about this many bytes per socket write.
constexpr std::size_t kWriteBatch = 4 * (kRecordHeaderSize + kMaxRecordContent + 1 + crypto::kAeadTagSize);
// A record gathers at most this many content parts (the type byte makes one more).
constexpr std::size_t kMaxPartsPerRecord = 7;

// Walks a list of byte parts, handing out the next views of at most `limit`
// bytes in total and at most `out.size()` views at a time.
class PartCursor {
 public:
  explicit PartCursor(std::span<const base::ByteSpan> parts) : parts_(parts) {}
  bool done() const { return part_ == parts_.size(); }

  // Fills `out`; returns {views used, bytes taken}.
  std::pair<std::size_t, std::size_t> next(std::span<base::ByteSpan> out, std::size_t limit) {
    std::size_t n = 0, size = 0;
    while (part_ < parts_.size() && n < out.size() && size < limit) {
      base::ByteSpan rest = parts_[part_].subspan(offset_);
      std::size_t take = std::min(rest.size(), limit - size);
      if (take > 0) {
        out[n++] = rest.first(take);
        size += take;
      }
      offset_ += take;
      if (offset_ == parts_[part_].size()) {
        ++part_;
        offset_ = 0;
      }
    }
    return {n, size};
  }

 private:
  std::span<const base::ByteSpan> parts_;
  std::size_t part_ = 0, offset_ = 0;
};

}  // namespace

VeilTlsStream::VeilTlsStream(asio::ip::tcp::socket socket, TlsRecordReader reader, RecordProtector write_protector,
                             RecordProtector read_protector)
    : socket_(std::move(socket)),
      reader_(std::move(reader)),
      writer_(std::move(write_protector)),
      opener_(std::move(read_protector)) {
  pending_.resize(kWriteBatch);
}

bool VeilTlsStream::buffer_write(std::span<const base::ByteSpan> parts) {
  PartCursor cursor(parts);
  base::ByteSpan chunk[kMaxPartsPerRecord];
  for (;;) {
    auto [n, size] = cursor.next(chunk, kMaxRecordContent);
    if (size == 0) return true;
    const std::size_t need = pending_len_ + RecordProtector::protected_size(size);
    if (need > pending_.size()) pending_.resize(std::max(need, 2 * pending_.size()));
    if (!writer_.protect_into(std::span<const base::ByteSpan>(chunk, n), ContentType::ApplicationData,
                              pending_.data() + pending_len_))
      return false;
    pending_len_ = need;
  }
}

asio::awaitable<base::Status<IoError>> VeilTlsStream::flush() {
  // Most flushes fit the socket's send buffer: written at once, they take no
  // trip through the scheduler. Only the rest waits for the socket.
  if (pending_sent_ < pending_len_ && !socket_.non_blocking()) {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
  }
  while (pending_sent_ < pending_len_ && socket_.non_blocking()) {
    asio::error_code ec;
    const std::size_t n =
        socket_.write_some(asio::buffer(pending_.data() + pending_sent_, pending_len_ - pending_sent_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) co_return base::fail(IoError::from(ec));
    if (n == 0) break;  // the waiting write below tells what that means
    pending_sent_ += n;
  }
  while (pending_sent_ < pending_len_) {
    auto [ec, n] = co_await socket_.async_write_some(
        asio::buffer(pending_.data() + pending_sent_, pending_len_ - pending_sent_), base::use_tuple);
    if (ec) co_return base::fail(IoError::from(ec));
    if (n == 0) co_return base::fail(IoError::write_zero());
    pending_sent_ += n;
  }
  pending_len_ = 0;
  pending_sent_ = 0;
  co_return base::Unit{};
}

asio::awaitable<base::Status<IoError>> VeilTlsStream::write_all(std::span<const base::ByteSpan> parts) {
  if (auto st = co_await flush(); !st) co_return st;
  // Cut the input into batches so a large write never holds more than a
  // few records of ciphertext at once.
  PartCursor cursor(parts);
  while (!cursor.done()) {
    base::ByteSpan batch[kMaxPartsPerRecord * 4];
    auto [n, size] = cursor.next(batch, 4 * kMaxRecordContent);
    if (!buffer_write(std::span<const base::ByteSpan>(batch, n)))
      co_return base::fail(IoError{IoErrorKind::Other, "TLS record protection failed"});
    if (auto st = co_await flush(); !st) co_return st;
  }
  co_return base::Unit{};
}

asio::awaitable<base::Status<IoError>> VeilTlsStream::write_all(base::ByteSpan bytes) {
  // A coroutine of its own: the parts array must live in this frame, not in
  // a caller's stack that is gone by the time the write starts.
  const base::ByteSpan parts[1] = {bytes};
  co_return co_await write_all(std::span<const base::ByteSpan>(parts));
}

asio::awaitable<base::Status<IoError>> VeilTlsStream::next_plain() {
  while (plain_.empty()) {
    auto rec = co_await reader_.read(socket_, RecordPhase::Application);
    if (!rec) co_return base::fail(std::move(rec).error());
    switch (static_cast<ContentType>(rec->type)) {
      case ContentType::Alert: co_return base::fail(IoError{IoErrorKind::ConnectionReset, "TLS Alert received"});
      case ContentType::ApplicationData: {
        auto opened = opener_.open(rec->header, rec->body);
        if (!opened) co_return base::fail(IoError{IoErrorKind::InvalidData, "AEAD decrypt failed"});
        // Encrypted alerts, session tickets and other post-handshake messages
        // carry nothing for the stream and are dropped.
        if (opened->inner_type == static_cast<std::uint8_t>(ContentType::ApplicationData))
          plain_ = std::span<const std::uint8_t>(rec->body.data(), opened->content_size);
        break;
      }
      default:
        co_return base::fail(
            IoError{IoErrorKind::InvalidData,
                    "unexpected TLS content type " + std::to_string(rec->type) + " in application phase"});
    }
  }
  co_return base::Unit{};
}

asio::awaitable<base::Status<IoError>> VeilTlsStream::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (auto st = co_await next_plain(); !st) co_return st;
    std::size_t n = std::min(out.size(), plain_.size());
    std::memcpy(out.data(), plain_.data(), n);
    plain_ = plain_.subspan(n);
    out = out.subspan(n);
  }
  co_return base::Unit{};
}

asio::awaitable<base::Result<std::size_t, IoError>> VeilTlsStream::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) co_return std::size_t{0};
  if (auto st = co_await next_plain(); !st) co_return base::fail(std::move(st).error());
  const std::size_t n = std::min(out.size(), plain_.size());
  std::memcpy(out.data(), plain_.data(), n);
  plain_ = plain_.subspan(n);
  co_return n;
}

asio::awaitable<base::Status<IoError>> VeilTlsStream::close_notify() {
  // Alert level 1 (warning), description 0 (close_notify), as an inner type.
  static constexpr std::uint8_t kCloseNotify[2] = {1, 0};
  const base::ByteSpan parts[1] = {kCloseNotify};
  const std::size_t need = pending_len_ + RecordProtector::protected_size(sizeof kCloseNotify);
  if (need > pending_.size()) pending_.resize(need);
  if (!writer_.protect_into(std::span<const base::ByteSpan>(parts), ContentType::Alert, pending_.data() + pending_len_))
    co_return base::fail(IoError{IoErrorKind::Other, "TLS record protection failed"});
  pending_len_ = need;
  co_return co_await flush();
}

}  // namespace vorn::cloak
