// An in-memory Asio async stream pair, no socket under it: what a relay
// writes to one end the other end reads. Shutting down sending gives the
// reader an end of stream; closing with linger 0 gives it a reset. Pending
// reads complete on close and on per-operation cancellation, as a socket's
// do. Single-threaded: both ends share one executor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>

namespace vorn::test {

class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  // Two connected ends.
  static std::pair<MemoryStream, MemoryStream> pair(executor_type ex) {
    auto a = std::make_shared<Pipe>();
    auto b = std::make_shared<Pipe>();
    return {MemoryStream(ex, a, b), MemoryStream(ex, b, a)};
  }

  executor_type get_executor() const { return ex_; }
  bool is_open() const { return open_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto slot = asio::get_associated_cancellation_slot(*h);
          if (slot.is_connected())
            slot.assign([in = in_](asio::cancellation_type) { in->finish(asio::error::operation_aborted); });
          in_->reader = [this, h, buffers](asio::error_code ec) {
            // Not from inside the slot's own handler, which an abort may be.
            if (ec != asio::error::operation_aborted) asio::get_associated_cancellation_slot(*h).clear();
            std::size_t n = 0;
            if (!ec) n = take(buffers);
            asio::post(ex_, [h, ec, n] { (*h)(ec, n); });
          };
          in_->poll(open_);
        },
        token);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          asio::error_code ec;
          std::size_t n = 0;
          if (!open_) ec = asio::error::bad_descriptor;
          else if (out_->ended || out_->reset) ec = asio::error::broken_pipe;
          else n = asio::buffer_size(buffers);
          if (n) {
            std::string& bytes = out_->bytes;
            const std::size_t at = bytes.size();
            bytes.resize(at + n);
            asio::buffer_copy(asio::buffer(bytes.data() + at, n), buffers);
            out_->poll(true);
          }
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token);
  }

  void shutdown(asio::socket_base::shutdown_type, asio::error_code& ec) {
    ec = {};
    if (!open_) {
      ec = asio::error::bad_descriptor;
      return;
    }
    out_->ended = true;
    out_->poll(true);
  }
  void set_option(asio::socket_base::linger linger, asio::error_code& ec) {
    ec = {};
    reset_on_close_ = linger.enabled() && linger.timeout() == 0;
  }
  void cancel(asio::error_code& ec) {
    ec = {};
    in_->finish(asio::error::operation_aborted);
  }
  void close(asio::error_code& ec) {
    ec = {};
    if (!open_) return;
    open_ = false;
    if (reset_on_close_) out_->reset = true;
    else out_->ended = true;
    out_->poll(true);
    in_->finish(asio::error::operation_aborted);
  }

 private:
  // One direction: what the writer sent and how it ended, and the reader
  // waiting for it.
  struct Pipe {
    std::string bytes;
    bool ended = false;
    bool reset = false;
    std::function<void(asio::error_code)> reader;

    void finish(asio::error_code ec) {
      if (!reader) return;
      auto r = std::exchange(reader, nullptr);
      r(ec);
    }
    // Completes a waiting read once there is something to tell it.
    void poll(bool reader_open) {
      if (!reader_open) finish(asio::error::bad_descriptor);
      else if (!bytes.empty()) finish({});
      else if (reset) finish(asio::error::connection_reset);
      else if (ended) finish(asio::error::eof);
    }
  };

  MemoryStream(executor_type ex, std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}

  template <typename Buffers>
  std::size_t take(const Buffers& buffers) {
    std::string& bytes = in_->bytes;
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(bytes));
    bytes.erase(0, n);
    return n;
  }

  executor_type ex_;
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  bool open_ = true;
  bool reset_on_close_ = false;
};

}  // namespace vorn::test
