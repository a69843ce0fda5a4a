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
#include "cloak/caps_negotiation.hpp"
#include "cloak/cloak_record.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/mux_frame.hpp"
#include "cloak/mux_window.hpp"
#include "cloak/vflow_codec.hpp"
#include "platform/tcp_info.hpp"

namespace vorn::cloak {
namespace {

using namespace asio::experimental::awaitable_operators;
using Ending = std::optional<MuxError>;  // nullopt: asked to stop

using base::use_tuple;
constexpr auto kBackoff = std::chrono::milliseconds(2);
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

asio::awaitable<bool> push_marker_waiting(MuxStreamSlot& slot, MuxItem::Kind kind) {
  MuxItem item{kind, {}, 0};
  auto [ec] = co_await slot.queue.async_send(asio::error_code{}, std::move(item), use_tuple);
  co_return !ec;
}

// Delivers an end marker behind everything a slow reader has not taken yet.
asio::awaitable<void> push_marker_later(std::shared_ptr<MuxStreamSlot> slot, MuxItem::Kind kind) {
  co_await push_marker_waiting(*slot, kind);
}

// With credit the dispatcher never waits for one stream's reader: a marker
// that finds the queue full follows in a task of its own.
asio::awaitable<void> push_marker(MuxShared& shared, const std::shared_ptr<MuxStreamSlot>& slot, MuxItem::Kind kind) {
  if (!slot->windowed) {
    co_await push_marker_waiting(*slot, kind);
    co_return;
  }
  if (!slot->queue.try_send(asio::error_code{}, MuxItem{kind, {}, 0}))
    asio::co_spawn(shared.executor, push_marker_later(slot, kind), asio::detached);
}

asio::awaitable<void> push_control_end_waiting(std::shared_ptr<MuxShared> shared) {
  std::optional<base::Bytes> end;
  co_await shared->control.async_send(asio::error_code{}, std::move(end), use_tuple);
}

void queue_reset(MuxShared& shared, std::uint32_t id) { shared.outbound.put(MuxCommand{id, MuxFlags::RST, {}}); }

// A peer that sent beyond its credit (or more tiny frames than a stalled
// reader's queue holds) loses that stream: reset both ways, later frames dropped.
asio::awaitable<void> reset_overrun(MuxShared& shared, const std::shared_ptr<MuxStreamSlot>& slot) {
  shared.remove_stream(slot->id);
  close_queue(slot->credit_signal);
  co_await push_marker(shared, slot, MuxItem::Kind::Reset);
  queue_reset(shared, slot->id);
}

// With credit: the peer may only send what the reader was promised, so the
// bytes are queued at once and the connection goes on reading.
asio::awaitable<void> deliver_windowed(MuxShared& shared, const std::shared_ptr<MuxStreamSlot>& slot,
                                       base::Bytes record) {
  const std::uint64_t n = record.size() - kMuxHeaderSize;
  // Only this task lowers the credit; grants only raise it meanwhile.
  if (slot->peer_credit.load(std::memory_order_acquire) < n) {
    co_await reset_overrun(shared, slot);
    co_return;
  }
  slot->peer_credit.fetch_sub(n, std::memory_order_acq_rel);
  slot->buffered.fetch_add(n, std::memory_order_acq_rel);
  shared.buffered.fetch_add(n, std::memory_order_acq_rel);
  MuxItem item{MuxItem::Kind::Data, std::move(record), kMuxHeaderSize};
  if (slot->queue.try_send(asio::error_code{}, std::move(item))) co_return;
  take_bytes(shared.buffered, take_bytes(slot->buffered, n));
  // Closed: the stream was dropped meanwhile. Full: tiny frames beyond the bound.
  if (shared.find_stream(slot->id) == slot) co_await reset_overrun(shared, slot);
}

// Flow control: the readers of one stream may leave at most 1 MiB unread and
// all readers together 16 MiB; beyond that the dispatcher waits for them.
asio::awaitable<void> deliver(MuxShared& shared, std::uint32_t id, const std::shared_ptr<MuxStreamSlot>& slot,
                              base::Bytes record) {
  if (slot->windowed) {
    co_await deliver_windowed(shared, slot, std::move(record));
    co_return;
  }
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
    queue_reset(shared, id);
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
  // the stream's first chunk. It costs no credit: the reader's count starts above it.
  if (slot->windowed) {
    const std::uint64_t request = record.size() - kMuxHeaderSize;
    slot->peer_credit.fetch_add(request, std::memory_order_acq_rel);
    slot->promised += request;
    shared.window_committed.fetch_add(request, std::memory_order_acq_rel);
  }
  if (record.size() > kMuxHeaderSize) co_await deliver(shared, id, slot, std::move(record));
  if (flags & MuxFlags::FIN) co_await push_marker(shared, slot, MuxItem::Kind::End);
  co_await shared.accepts.async_send(asio::error_code{}, std::move(stream), use_tuple);
}

// The client's Caps precede its first OPEN: the server switches credit on
// here, before it reads the next frame, so every stream of the connection
// is made in the mode both ends agreed on.
void note_client_caps(MuxShared& shared, base::ByteSpan payload, bool& seen) {
  auto frame = decode_control(payload);
  if (!frame) return;
  const auto* caps = std::get_if<Caps>(&*frame);
  if (caps == nullptr) return;
  seen = true;
  if (shared.windows_offered && (caps->flags & kCapsStreamWindows))
    shared.windows.store(true, std::memory_order_release);
  if (shared.udp_probe_offered && (caps->flags & kCapsUdpProbe))
    shared.udp_probe.store(true, std::memory_order_release);
}

void add_credit(MuxStreamSlot& slot, std::uint32_t increment) {
  slot.send_credit.fetch_add(increment, std::memory_order_acq_rel);
  // Capacity 1: a wake-up already pending covers this one too.
  slot.credit_signal.try_send(asio::error_code{}, true);
}

asio::awaitable<Ending> read_loop(MuxShared& shared, VeilTlsStream& stream) {
  bool client_caps_seen = !(shared.role == MuxRole::Server && (shared.windows_offered || shared.udp_probe_offered));
  // The round trip is read again every so many records: one system call per
  // megabyte or so keeps the windows in step with the path.
  constexpr unsigned kRoundTripEvery = 64;
  unsigned records = 0;
  for (;;) {
    if (records++ % kRoundTripEvery == 0)
      shared.window_target.store(window_for_round_trip(platform::tcp_round_trip(stream.socket())),
                                 std::memory_order_relaxed);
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
        if (!client_caps_seen) note_client_caps(shared, payload, client_caps_seen);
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
    if ((flags & MuxFlags::WINDOW) && slot->windowed) {
      auto increment = decode_window_increment(frame->payload);
      if (!increment) co_return MuxError::length_mismatch();
      add_credit(*slot, *increment);
      continue;
    }
    if (flags & MuxFlags::RST) {
      if (slot->windowed) close_queue(slot->credit_signal);
      co_await push_marker(shared, slot, MuxItem::Kind::Reset);
      continue;
    }
    if ((flags & MuxFlags::DATA) && has_payload) {
      base::Bytes body = std::move(record).value();
      co_await deliver(shared, id, slot, std::move(body));
    }
    if (flags & MuxFlags::FIN) co_await push_marker(shared, slot, MuxItem::Kind::End);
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
  std::vector<MuxCommand> batch;
  for (;;) {
    // The frames taken in one go, in the outbound's fair order, are written
    // with one socket write of up to about kFlushBytes.
    batch.clear();
    const auto taken = shared.outbound.take(batch, kFlushBytes);
    if (taken == MuxOutbound::Take::Stop) co_return std::nullopt;
    if (taken == MuxOutbound::Take::Idle) {
      if (!co_await shared.outbound.wait()) co_return std::nullopt;
      continue;
    }
    for (MuxCommand& command : batch) {
      if (auto e = encode_frame(stream, header, command)) co_return e;
    }
    if (auto st = co_await stream.flush(); !st) co_return MuxError::io(std::move(st).error());
  }
}

asio::awaitable<Ending> keepalive_loop(MuxShared& shared, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return std::nullopt;
    if (!shared.outbound.put_priority(MuxCommand{0, MuxFlags::DATA, {}})) co_return std::nullopt;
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
  sh.outbound.close();
  close_queue(*sh.control_room);
  std::unordered_map<std::uint32_t, std::shared_ptr<MuxStreamSlot>> streams;
  {
    std::lock_guard lock(sh.table_mutex);
    streams.swap(sh.table);
  }
  for (auto& [id, slot] : streams) {
    close_queue(slot->credit_signal);
    close_queue(*slot->room);
    if (!slot->queue.try_send(asio::error_code{}, MuxItem{MuxItem::Kind::Lost, {}, 0}))
      asio::co_spawn(sh.executor, push_marker_later(slot, MuxItem::Kind::Lost), asio::detached);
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
