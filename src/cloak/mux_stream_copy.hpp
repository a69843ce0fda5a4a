// copy_mux_stream: a stream's data into an Asio async write stream (a
// socket, or any stream like one), the chunks already queued behind each
// read going out in one gathered write. What a relay counts and how it ends
// its sides stay with the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/write.hpp>

#include "base/use_tuple.hpp"
#include "cloak/mux_stream.hpp"

namespace vorn::cloak {

// How a copy ended. End: the stream ended (MuxStream::lost() tells a FIN
// from a lost connection). WriteFailed: `error` is the write's.
// Stopped: the caller's stop check said so after a read.
struct MuxCopyEnd {
  enum class Kind : std::uint8_t { End, Reset, WriteFailed, Stopped };
  Kind kind;
  asio::error_code error;
};

// Each turn reads one item, gathers what is already queued behind it (up to
// gather_queued's limits) and writes the run in one gathered write; the item
// that ended a run is the next turn's. `stopped()` is asked after every
// read: true drops what was read (the other direction has ended the relay).
// `writing(bytes)` comes before each write, `written(bytes)` after one that
// succeeded. Must run on the strand of both the stream's reader and `out`.
template <typename AsyncWriteStream, typename Stopped, typename Writing, typename Written>
asio::awaitable<MuxCopyEnd> copy_mux_stream(MuxStream& stream, AsyncWriteStream& out, Stopped stopped, Writing writing,
                                            Written written) {
  std::vector<MuxChunk> chunks;
  std::vector<asio::const_buffer> buffers;
  std::optional<MuxRead> held;
  for (;;) {
    std::optional<MuxRead> next;
    if (held) next.swap(held);
    else next = stream.try_read();  // what is queued already needs no trip through the scheduler
    if (!next) next.emplace(co_await stream.read());
    if (stopped()) co_return MuxCopyEnd{MuxCopyEnd::Kind::Stopped, {}};
    if (next->is_reset()) co_return MuxCopyEnd{MuxCopyEnd::Kind::Reset, {}};
    if (next->is_end()) co_return MuxCopyEnd{MuxCopyEnd::Kind::End, {}};
    std::size_t bytes = next->chunk().size();
    chunks.push_back(std::move(next->chunk()));
    stream.gather_queued(chunks, bytes, held);
    writing(bytes);
    buffers.clear();
    for (const auto& c : chunks) buffers.emplace_back(c.bytes().data(), c.size());
    auto [ec, n] = co_await asio::async_write(out, buffers, base::use_tuple);
    chunks.clear();
    if (ec) co_return MuxCopyEnd{MuxCopyEnd::Kind::WriteFailed, ec};
    written(n);
  }
}

}  // namespace vorn::cloak
