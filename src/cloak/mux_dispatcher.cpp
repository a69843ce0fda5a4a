#include "cloak/mux_dispatcher.hpp"

#include <tuple>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/use_tuple.hpp"
#include "cloak/buffer_recycler.hpp"
#include "cloak/cloak_record.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/mux_frame.hpp"

namespace vorn::cloak {
namespace {

using namespace asio::experimental::awaitable_operators;
using Ending = std::optional<MuxError>;  // nullopt: asked to stop

using base::use_tuple;
constexpr auto kBackoff = std::chrono::milliseconds(2);
// Frames taken from the queue in one go are written with one socket write,
// up to about this many bytes.
constexpr std::size_t kFlushBytes = 64 * 1024;

MuxError from_cloak(CloakError e) {
  if (auto* io = std::get_if<IoError>(&e.error)) return MuxError::io(std::move(*io));
  return MuxError::from_transport(TransportError::from_record(std::get<RecordError>(e.error)));
}

// Items and commands are built as named values before any co_await: g++ 12
// destroys temporaries of a co_await expression twice.
asio::awaitable<bool> push_item(MuxStreamSlot& slot, MuxItem item) {
  auto [ec] = co_await slot.queue.async_send(asio::error_code{}, std::move(item), use_tuple);
  co_return !ec;
}

asio::awaitable<bool> push_marker(MuxStreamSlot& slot, MuxItem::Kind kind) {
  MuxItem item{kind, {}, 0};
  auto [ec] = co_await slot.queue.async_send(asio::error_code{}, std::move(item), use_tuple);
  co_return !ec;
}

// Delivers the end marker behind everything a slow reader has not taken yet.
asio::awaitable<void> push_lost_waiting(std::shared_ptr<MuxStreamSlot> slot) {
  co_await push_marker(*slot, MuxItem::Kind::Lost);
}

asio::awaitable<void> push_control_end_waiting(std::shared_ptr<MuxShared> shared) {
  std::optional<base::Bytes> end;
  co_await shared->control.async_send(asio::error_code{}, std::move(end), use_tuple);
}

asio::awaitable<bool> queue_command(MuxShared& shared, MuxCommand command) {
  auto [ec] = co_await shared.commands.async_send(asio::error_code{}, std::move(command), use_tuple);
  co_return !ec;
}

// Flow control: the readers of one stream may leave at most 1 MiB unread and
// all readers together 16 MiB; beyond that the dispatcher waits for them.
asio::awaitable<void> deliver(MuxShared& shared, std::uint32_t id, const std::shared_ptr<MuxStreamSlot>& slot,
                              base::Bytes record) {
  const std::uint64_t n = record.size() - kMuxHeaderSize;
  std::optional<asio::steady_timer> pause;  // only a reader that lags needs one
  for (;;) {
    if (add_bytes(slot->buffered, n, kMuxStreamBufferLimit)) {
      if (add_bytes(shared.buffered, n, kMuxConnectionBufferLimit)) break;
      take_bytes(slot->buffered, n);
    }
    if (shared.find_stream(id) != slot) co_return;
    if (!pause) pause.emplace(co_await asio::this_coro::executor);
    pause->expires_after(kBackoff);
    auto [ec] = co_await pause->async_wait(use_tuple);
    if (ec) co_return;
  }
  MuxItem item{MuxItem::Kind::Data, std::move(record), kMuxHeaderSize};
  // try_send moves the item only when it takes it.
  if (slot->queue.try_send(asio::error_code{}, std::move(item))) co_return;
  if (!co_await push_item(*slot, std::move(item))) {
    // The stream was dropped meanwhile: give back whatever is still counted.
    take_bytes(shared.buffered, take_bytes(slot->buffered, n));
  }
}

asio::awaitable<void> accept_peer_stream(MuxShared& shared, std::uint32_t id, std::uint8_t flags, base::Bytes record) {
  auto owner = shared.owner.lock();
  // The client role never takes peer-opened streams; the server role takes
  // only the odd ids its client may use.
  const bool wanted = owner && shared.role == MuxRole::Server && (id & 1) == 1;
  if (!wanted || !shared.claim_slot()) {
    MuxCommand reset{id, MuxFlags::RST, false, {}};
    co_await queue_command(shared, std::move(reset));
    co_return;
  }
  auto slot = shared.insert_stream(id);
  if (!slot) {  // a second OPEN for a live stream: ignore it
    shared.release_slot();
    co_return;
  }
  auto stream = std::make_shared<MuxStream>(owner, slot, id);
  owner.reset();
  // The request travels in the OPEN frame; the accepting side reads it as
  // the stream's first chunk.
  if (record.size() > kMuxHeaderSize) co_await deliver(shared, id, slot, std::move(record));
  if (flags & MuxFlags::FIN) co_await push_marker(*slot, MuxItem::Kind::End);
  co_await shared.accepts.async_send(asio::error_code{}, std::move(stream), use_tuple);
}

asio::awaitable<Ending> read_loop(MuxShared& shared, VeilTlsStream& stream) {
  for (;;) {
    auto record = co_await read_cloak_record(stream);
    if (!record) co_return from_cloak(std::move(record).error());
    auto frame = decode_mux_frame(*record);
    if (!frame) co_return frame.error();
    const std::uint32_t id = frame->stream_id;
    const std::uint8_t flags = frame->flags;
    const bool has_payload = !frame->payload.empty();

    if (id == 0) {
      if ((flags & MuxFlags::DATA) && has_payload) {
        base::Bytes payload = std::move(record).value();
        payload.erase(payload.begin(), payload.begin() + kMuxHeaderSize);
        std::optional<base::Bytes> message(std::move(payload));
        co_await shared.control.async_send(asio::error_code{}, std::move(message), use_tuple);
      }
      continue;
    }
    if (flags & MuxFlags::OPEN) {
      base::Bytes body = std::move(record).value();
      co_await accept_peer_stream(shared, id, flags, std::move(body));
      continue;
    }
    auto slot = shared.find_stream(id);
    if (!slot) continue;
    if (flags & MuxFlags::RST) {
      co_await push_marker(*slot, MuxItem::Kind::Reset);
      continue;
    }
    if ((flags & MuxFlags::DATA) && has_payload) {
      base::Bytes body = std::move(record).value();
      co_await deliver(shared, id, slot, std::move(body));
    }
    if (flags & MuxFlags::FIN) co_await push_marker(*slot, MuxItem::Kind::End);
  }
}

// Queues one frame's record into the stream's pending output.
// The payload is sealed into the pending output, so its buffer is free again.
std::optional<MuxError> encode_frame(VeilTlsStream& stream, base::Bytes& header, MuxCommand& command) {
  if (command.payload.size() > kMaxMuxPayload) return MuxError::payload_too_large(command.payload.size());
  encode_mux_header(header, command.stream_id, command.flags, command.payload.size());
  if (auto st = queue_cloak_record(stream, header, command.payload); !st) return from_cloak(std::move(st).error());
  recycle_buffer(std::move(command.payload));
  return std::nullopt;
}

asio::awaitable<Ending> write_loop(MuxShared& shared, VeilTlsStream& stream) {
  base::Bytes header;
  header.reserve(kMuxHeaderSize);
  for (;;) {
    // Named, not a structured binding: clang 14 cannot capture those in the
    // lambda below.
    std::tuple<asio::error_code, MuxCommand> received;
    bool taken = false;
    shared.commands.try_receive([&](asio::error_code ec, MuxCommand next) {
      received = {ec, std::move(next)};
      taken = true;
    });
    if (!taken) received = co_await shared.commands.async_receive(use_tuple);
    if (std::get<0>(received)) co_return std::nullopt;
    MuxCommand& command = std::get<1>(received);
    bool stop = false;
    std::size_t batched = 0;
    for (;;) {
      if (command.stop) {
        stop = true;
        break;
      }
      batched += kMuxHeaderSize + command.payload.size();
      if (auto e = encode_frame(stream, header, command)) co_return e;
      if (batched >= kFlushBytes) break;
      bool more = false;
      shared.commands.try_receive([&](asio::error_code rec_ec, MuxCommand next) {
        if (rec_ec) return;
        command = std::move(next);
        more = true;
      });
      if (!more) break;
    }
    if (batched > 0) {
      if (auto st = co_await stream.flush(); !st) co_return MuxError::io(std::move(st).error());
    }
    if (stop) co_return std::nullopt;
  }
}

asio::awaitable<Ending> keepalive_loop(MuxShared& shared, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return std::nullopt;
    MuxCommand keepalive{0, MuxFlags::DATA, false, {}};
    if (!co_await queue_command(shared, std::move(keepalive))) co_return std::nullopt;
  }
}

void finish(const std::shared_ptr<MuxShared>& shared, Ending ending) {
  MuxShared& sh = *shared;
  sh.alive.store(false, std::memory_order_release);
  {
    std::lock_guard lock(sh.end_mutex);
    sh.end_error = std::move(ending);
  }
  // Opens racing with the end either fail on the closed queue and take their
  // entry out again, or got in before it and are in the table below.
  close_queue(sh.commands);
  std::unordered_map<std::uint32_t, std::shared_ptr<MuxStreamSlot>> streams;
  {
    std::lock_guard lock(sh.table_mutex);
    streams.swap(sh.table);
  }
  for (auto& [id, slot] : streams) {
    if (!slot->queue.try_send(asio::error_code{}, MuxItem{MuxItem::Kind::Lost, {}, 0}))
      asio::co_spawn(sh.executor, push_lost_waiting(slot), asio::detached);
  }
  if (!sh.control.try_send(asio::error_code{}, std::nullopt))
    asio::co_spawn(sh.executor, push_control_end_waiting(shared), asio::detached);
  close_queue(sh.accepts);
}

}  // namespace

asio::awaitable<void> run_mux_dispatcher(std::shared_ptr<MuxShared> shared, VeilTlsStream stream,
                                         std::chrono::milliseconds keepalive_interval) {
  auto result = co_await (read_loop(*shared, stream) || write_loop(*shared, stream) ||
                          keepalive_loop(*shared, keepalive_interval));
  Ending ending = std::visit([](auto& e) { return std::move(e); }, result);
  // Closing the socket before the streams hear of the end keeps late writes off the wire.
  asio::error_code ignored;
  stream.socket().close(ignored);
  finish(shared, std::move(ending));
}

}  // namespace vorn::cloak
