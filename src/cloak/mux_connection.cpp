#include "cloak/mux_connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/use_tuple.hpp"
#include "cloak/mux_dispatcher.hpp"
#include "cloak/mux_frame.hpp"

namespace vorn::cloak {
namespace {

using base::use_tuple;
constexpr std::uint32_t kLastStreamId = 0xFFFFFFFF;

// The next id, or nullopt once every id has been handed out: a connection
// never reuses an id, it refuses further streams as if closed.
std::optional<std::uint32_t> take_stream_id(MuxShared& shared) {
  std::lock_guard lock(shared.id_mutex);
  if (shared.ids_exhausted.load(std::memory_order_relaxed)) return std::nullopt;
  const std::uint32_t id = shared.next_id;
  // Ids advance by two, so a client starting at 1 uses 1, 3, 5. After 0xFFFFFFFD comes 0xFFFFFFFF,
  // which is still handed out once; adding two again would wrap around to 1, so the exhausted flag
  // is set instead.
  if (id > kLastStreamId - 2) {
    shared.next_id = kLastStreamId;
    shared.ids_exhausted.store(true, std::memory_order_release);
  } else {
    shared.next_id = id + 2;
  }
  return id;
}

}  // namespace

MuxOwner::~MuxOwner() {
  // Every handle is gone: the dispatcher stops after sending what is queued.
  shared_->outbound.request_stop();
  close_queue(shared_->control);
}

asio::awaitable<base::Result<MuxStream, MuxError>> MuxConnection::open_stream(base::Bytes request) {
  MuxShared& shared = owner_->shared();
  if (!shared.alive.load(std::memory_order_acquire) || shared.role != MuxRole::Client)
    co_return base::fail(MuxError::closed());
  if (request.size() > kMaxMuxPayload - kMuxHeaderSize)
    co_return base::fail(MuxError::payload_too_large(request.size()));
  if (!shared.claim_slot()) co_return base::fail(MuxError::too_many_streams());
  auto id = take_stream_id(shared);
  if (!id) {
    shared.release_slot();
    co_return base::fail(MuxError::closed());
  }
  auto slot = shared.insert_stream(*id);
  if (!slot) {
    shared.release_slot();
    co_return base::fail(MuxError::closed());
  }
  // In the new stream's own lane: never held up by another stream's backlog.
  if (!shared.outbound.put(MuxCommand{*id, MuxFlags::OPEN, std::move(request)})) {
    shared.remove_stream(*id);
    shared.release_slot();
    co_return base::fail(MuxError::closed());
  }
  co_return MuxStream(owner_, std::move(slot), *id);
}

asio::awaitable<base::Status<MuxError>> MuxConnection::send_control(base::Bytes frame) {
  MuxShared& shared = owner_->shared();
  // Refused here instead of failing the whole connection in the dispatcher.
  if (frame.size() > kMaxMuxPayload - kMuxHeaderSize) co_return base::fail(MuxError::payload_too_large(frame.size()));
  for (;;) {
    // Stream 0 is a lane like the others: its sender waits while it is full.
    MuxCommand command{0, MuxFlags::DATA, std::move(frame)};
    const auto put = shared.outbound.put_data(command, shared.control_room);
    if (put == MuxOutbound::Put::Queued) co_return base::Unit{};
    if (put == MuxOutbound::Put::Closed) co_return base::fail(MuxError::closed());
    frame = std::move(command.payload);
    auto [ec, woken] = co_await shared.control_room->async_receive(use_tuple);
    (void)woken;
    if (ec) co_return base::fail(MuxError::closed());
  }
}

asio::awaitable<std::optional<base::Bytes>> MuxConnection::recv_control() {
  MuxShared& shared = owner_->shared();
  auto [ec, payload] = co_await shared.control.async_receive(use_tuple);
  // A closed queue and the dispatcher's end marker, an empty optional, both reach the caller as
  // nullopt.
  if (ec) co_return std::nullopt;
  // After the end marker later calls must not wait for messages that never come.
  if (!payload) close_queue(shared.control);
  co_return std::move(payload);
}

asio::awaitable<std::optional<MuxStream>> MuxConnection::accept_stream() {
  auto [ec, stream] = co_await owner_->shared().accepts.async_receive(use_tuple);
  if (ec || !stream) co_return std::nullopt;
  co_return std::optional<MuxStream>(std::move(*stream));
}

void MuxConnection::use_stream_windows() { owner_->shared().windows.store(true, std::memory_order_release); }

bool MuxConnection::stream_windows() const { return owner_->shared().windows.load(std::memory_order_acquire); }

bool MuxConnection::udp_probe() const { return owner_->shared().udp_probe.load(std::memory_order_acquire); }

bool MuxConnection::is_alive() const { return owner_->shared().alive.load(std::memory_order_acquire); }

bool MuxConnection::stream_ids_exhausted() const {
  return owner_->shared().ids_exhausted.load(std::memory_order_acquire);
}

std::size_t MuxConnection::open_streams() const { return owner_->shared().open_count.load(std::memory_order_acquire); }

std::uint64_t MuxConnection::buffered_bytes() const {
  return owner_->shared().buffered.load(std::memory_order_acquire);
}

// An empty result means either that the dispatcher is still running or that it was asked to stop;
// is_alive tells the two apart.
std::optional<MuxError> MuxConnection::end_error() const {
  MuxShared& shared = owner_->shared();
  std::lock_guard lock(shared.end_mutex);
  return shared.end_error;
}

MuxConnection start_mux(VeilTlsStream stream, MuxOptions options) {
  auto strand = asio::make_strand(stream.socket().get_executor());
  auto shared = std::make_shared<MuxShared>(asio::any_io_executor(strand), options.role, options.stream_limit,
                                            options.first_stream_id);
  shared->windows_offered = options.offer_stream_windows;
  shared->udp_probe_offered = options.offer_udp_probe;
  auto owner = std::make_shared<MuxOwner>(shared);
  shared->owner = owner;
  asio::co_spawn(strand, run_mux_dispatcher(shared, std::move(stream), options.keepalive_interval), asio::detached);
  return MuxConnection(std::move(owner));
}

MuxConnection start_mux(TunnelTransport transport, std::size_t stream_limit) {
  MuxOptions options;
  options.stream_limit = stream_limit;
  return start_mux(std::move(transport.stream), options);
}

}  // namespace vorn::cloak
