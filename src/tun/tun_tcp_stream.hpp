// TunTcpStream: one accepted connection of the stack as an Asio async
// stream, the shape of a tcp::socket that the relays take. Reads return what
// the application sent, in order, then end-of-stream after its FIN (or once
// the flow has gone), or connection_reset after its RST. A write takes all
// its bytes as one chunk and completes at once, unless the flow already
// holds its limit of unsent bytes: then it waits, so a reader that stalls
// pushes back on whoever writes. After the flow has gone writes fail with
// broken_pipe (connection_reset after the application's RST). shutdown(send)
// sends FIN after what was written; close() with linger 0 sends RST instead;
// dropping the stream sends FIN.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/compose.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>

#include "tun/tcp_flow_pipe.hpp"

namespace vorn::tun {

class TunTcpStream {
 public:
  using executor_type = asio::any_io_executor;

  // `executor` is the connection's strand: completions run there.
  TunTcpStream(executor_type executor, std::shared_ptr<TcpFlowPipe> pipe);
  TunTcpStream(const TunTcpStream&) = delete;
  TunTcpStream& operator=(const TunTcpStream&) = delete;
  ~TunTcpStream();

  executor_type get_executor() const { return executor_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(asio::error_code, std::size_t)>(ReadOp<MutableBuffers>{{}, state_, buffers},
                                                                           token, executor_);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(asio::error_code, std::size_t)>(WriteOp<ConstBuffers>{{}, state_, buffers},
                                                                           token, executor_);
  }

  void shutdown(asio::socket_base::shutdown_type what, asio::error_code& ec);
  void set_option(const asio::socket_base::linger& option, asio::error_code& ec);
  void close(asio::error_code& ec);

 private:
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  struct State {
    State(executor_type executor, std::shared_ptr<TcpFlowPipe> p);
    std::shared_ptr<TcpFlowPipe> pipe;
    Signal readable;
    Signal writable;
    // A send queued behind a refused try_send is outstanding.
    std::atomic<bool> readable_queued{false};
    std::atomic<bool> writable_queued{false};
  };
  static void signal(const std::shared_ptr<State>& state, Signal& channel, std::atomic<bool>& queued);

  // Asio's composed writes hand over up to 64 buffers at a time.
  static constexpr std::size_t kMaxBuffers = 64;

  // What a read or write keeps between its steps.
  struct OpProgress {
    bool started = false;
    bool done = false;
    asio::error_code result;
    std::size_t n = 0;

    // A result found at once is handed over from the executor, not from
    // inside the initiating call.
    template <typename Self>
    void finish(Self& self, bool first, asio::error_code ec, std::size_t bytes, const executor_type& executor) {
      if (!first) return self.complete(ec, bytes);
      done = true;
      result = ec;
      n = bytes;
      asio::post(executor, std::move(self));
    }
  };

  template <typename Buffers>
  struct ReadOp : OpProgress {
    std::shared_ptr<State> state;
    Buffers buffers;

    template <typename Self>
    void operator()(Self& self, asio::error_code ec = {}, bool = false) {
      if (done) return self.complete(result, n);
      const bool first = !started;
      started = true;
      if (ec) return self.complete(ec, 0);
      std::array<std::span<std::uint8_t>, kMaxBuffers> spans;
      std::size_t count = 0;
      std::size_t wanted = 0;
      for (auto it = asio::buffer_sequence_begin(buffers);
           it != asio::buffer_sequence_end(buffers) && count < kMaxBuffers; ++it) {
        spans[count++] = std::span<std::uint8_t>(static_cast<std::uint8_t*>(it->data()), it->size());
        wanted += it->size();
      }
      if (wanted == 0) return finish(self, first, {}, 0);
      switch (state->pipe->read(std::span(spans.data(), count), n)) {
        case TcpFlowPipe::ReadResult::Data: return finish(self, first, {}, n);
        case TcpFlowPipe::ReadResult::End: return finish(self, first, asio::error::eof, 0);
        case TcpFlowPipe::ReadResult::Reset: return finish(self, first, asio::error::connection_reset, 0);
        case TcpFlowPipe::ReadResult::Empty: break;
      }
      state->readable.async_receive(std::move(self));
    }

    template <typename Self>
    void finish(Self& self, bool first, asio::error_code ec, std::size_t bytes) {
      OpProgress::finish(self, first, ec, bytes, state->readable.get_executor());
    }
  };

  template <typename Buffers>
  struct WriteOp : OpProgress {
    std::shared_ptr<State> state;
    Buffers buffers;

    template <typename Self>
    void operator()(Self& self, asio::error_code ec = {}, bool = false) {
      if (done) return self.complete(result, n);
      const bool first = !started;
      started = true;
      if (ec) return self.complete(ec, 0);
      std::array<base::ByteSpan, kMaxBuffers> parts;
      std::size_t count = 0;
      std::size_t total = 0;
      for (auto it = asio::buffer_sequence_begin(buffers);
           it != asio::buffer_sequence_end(buffers) && count < kMaxBuffers; ++it) {
        parts[count++] = base::ByteSpan(static_cast<const std::uint8_t*>(it->data()), it->size());
        total += it->size();
      }
      switch (state->pipe->write(std::span(parts.data(), count))) {
        case TcpFlowPipe::WriteResult::Written: return finish(self, first, {}, total);
        case TcpFlowPipe::WriteResult::Broken: {
          // As a kernel socket tells a write after the peer's RST.
          const auto broken =
              state->pipe->reset_by_application() ? asio::error::connection_reset : asio::error::broken_pipe;
          return finish(self, first, broken, 0);
        }
        case TcpFlowPipe::WriteResult::Full: break;
      }
      state->writable.async_receive(std::move(self));
    }

    template <typename Self>
    void finish(Self& self, bool first, asio::error_code ec, std::size_t bytes) {
      OpProgress::finish(self, first, ec, bytes, state->writable.get_executor());
    }
  };

  executor_type executor_;
  std::shared_ptr<State> state_;
  bool linger_zero_ = false;
  bool closed_ = false;
};

}  // namespace vorn::tun
