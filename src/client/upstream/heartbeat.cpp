#include "client/upstream/heartbeat.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/output.hpp"
#include "client/upstream/bounded_task.hpp"
#include "client/upstream/pooled_connection.hpp"
#include "cloak/vflow_codec.hpp"

namespace vorn::client {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using steady = std::chrono::steady_clock;

// Reads stream-0 messages until the pong with `token`; everything else is
// dropped. False when the multiplexer ended first.
asio::awaitable<void> await_pong(cloak::MuxConnection mux, cloak::HeartbeatToken token, bool* answered) {
  for (;;) {
    auto message = co_await mux.recv_control();
    if (!message) co_return;
    auto frame = cloak::decode_control(*message);
    if (!frame) continue;
    const auto* pong = std::get_if<cloak::HeartbeatPong>(&*frame);
    if (pong && pong->token == token) {
      *answered = true;
      co_return;
    }
  }
}

enum class PingOutcome { Answered, SendFailed, NoAnswer };

asio::awaitable<PingOutcome> ping_once(std::shared_ptr<PooledConnection> conn, std::uint32_t sequence,
                                       std::chrono::milliseconds wait) {
  const cloak::HeartbeatToken token = heartbeat_token(sequence);
  auto frame = cloak::encode_control(cloak::HeartbeatPing{token});
  if (!frame) co_return PingOutcome::SendFailed;
  base::Bytes bytes = std::move(frame).value();
  auto send = conn->mux.send_control(std::move(bytes));
  auto sent = co_await std::move(send);
  if (!sent) co_return PingOutcome::SendFailed;
  bool answered = false;
  auto task = run_bounded(await_pong(conn->mux, token, &answered), wait);
  auto outcome = co_await std::move(task);
  co_return answered && !outcome.timed_out ? PingOutcome::Answered : PingOutcome::NoAnswer;
}

// The tick timer, shared with the handle that stops it from another thread.
struct HeartbeatControl {
  explicit HeartbeatControl(const asio::any_io_executor& strand) : tick(strand) {}
  asio::steady_timer tick;
  bool stopped = false;
};

// Dropped with the connection: wakes the task on its strand so it ends now
// instead of at its next tick.
class HeartbeatStop {
 public:
  explicit HeartbeatStop(std::shared_ptr<HeartbeatControl> c) : control_(std::move(c)) {}
  HeartbeatStop(const HeartbeatStop&) = delete;
  HeartbeatStop& operator=(const HeartbeatStop&) = delete;
  ~HeartbeatStop() {
    asio::post(control_->tick.get_executor(), [control = control_] {
      control->stopped = true;
      control->tick.cancel();
    });
  }

 private:
  std::shared_ptr<HeartbeatControl> control_;
};

asio::awaitable<void> heartbeat_loop(std::shared_ptr<HeartbeatControl> control, std::weak_ptr<PooledConnection> weak,
                                     std::string id, HeartbeatTimings timings) {
  asio::steady_timer& tick = control->tick;
  std::uint32_t sequence = 0;
  auto next = steady::now();
  for (;;) {
    if (control->stopped) co_return;
    tick.expires_at(next);
    auto [ec] = co_await tick.async_wait(use_tuple);
    if (ec || control->stopped) co_return;
    // Ticks missed while a ping was outstanding are skipped, not made up.
    const auto now = steady::now();
    while (next <= now) next += timings.interval;

    auto conn = weak.lock();
    if (!conn || !conn->alive()) co_return;
    if (conn->streams() > 0) continue;  // traffic proves it alive
    auto outcome = co_await ping_once(conn, sequence++, timings.pong_wait);
    if (outcome == PingOutcome::Answered) continue;
    if (outcome == PingOutcome::SendFailed) {
      conn->retired.store(true, std::memory_order_release);
      co_return;
    }
    if (conn->streams() > 0) continue;
    base::err_line("upstream `" + id + "` heartbeat timed out; retiring pooled dispatcher");
    conn->retired.store(true, std::memory_order_release);
    co_return;
  }
}

}  // namespace

cloak::HeartbeatToken heartbeat_token(std::uint32_t sequence) {
  return {static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
          static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
}

std::shared_ptr<void> start_heartbeat(asio::any_io_executor executor, std::weak_ptr<PooledConnection> connection,
                                      std::string upstream_id, HeartbeatTimings timings) {
  asio::any_io_executor strand = asio::make_strand(executor);
  auto control = std::make_shared<HeartbeatControl>(strand);
  asio::co_spawn(strand, heartbeat_loop(control, std::move(connection), std::move(upstream_id), timings),
                 asio::detached);
  return std::make_shared<HeartbeatStop>(std::move(control));
}

}  // namespace vorn::client
