#include "client/upstream/heartbeat.hpp"

#include <algorithm>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/bounded_task.hpp"
#include "base/output.hpp"
#include "base/use_tuple.hpp"
#include "client/upstream/pooled_connection.hpp"
#include "cloak/vflow_codec.hpp"

namespace vorn::client {
namespace {

using base::use_tuple;
using steady = std::chrono::steady_clock;

// Reads stream-0 messages until the pong with `token`; everything else is
// dropped. Returns early, unanswered, when the multiplexer ends.
asio::awaitable<bool> await_pong(cloak::MuxConnection mux, cloak::HeartbeatToken token) {
  for (;;) {
    auto message = co_await mux.recv_control();
    if (!message) co_return false;
    auto frame = cloak::decode_control(*message);
    if (!frame) continue;
    const auto* pong = std::get_if<cloak::HeartbeatPong>(&*frame);
    if (pong && pong->token == token) co_return true;
  }
}

// Ended: the connection itself went away while the ping was out; only
// NoAnswer is a ping that went unanswered for the whole wait.
enum class PingOutcome { Answered, SendFailed, Ended, NoAnswer };

asio::awaitable<PingOutcome> ping_once(std::shared_ptr<PooledConnection> conn, std::uint32_t sequence,
                                       std::chrono::milliseconds wait) {
  const cloak::HeartbeatToken token = heartbeat_token(sequence);
  auto frame = cloak::encode_control(cloak::HeartbeatPing{token});
  if (!frame) co_return PingOutcome::SendFailed;
  base::Bytes bytes = std::move(frame).value();
  auto send = conn->mux.send_control(std::move(bytes));
  auto sent = co_await std::move(send);
  if (!sent) co_return PingOutcome::SendFailed;
  auto task = base::run_bounded(await_pong(conn->mux, token), wait);
  auto outcome = co_await std::move(task);
  if (outcome.value.value_or(false)) co_return PingOutcome::Answered;
  // Only the full wait passing is a time-out; the wait ending sooner means
  // the connection ended under the ping (a malformed frame, the peer closing).
  co_return outcome.timed_out ? PingOutcome::NoAnswer : PingOutcome::Ended;
}

// Shared with the handle that stops the task from another thread.
struct HeartbeatControl {
  asio::cancellation_signal stop;  // emitted on the task's strand only
  bool stopped = false;
};

// Dropped with the connection: cancels the task on its strand, so it lets
// go of the multiplexer now instead of at its next tick.
class HeartbeatStop {
 public:
  HeartbeatStop(asio::any_io_executor strand, std::shared_ptr<HeartbeatControl> c)
      : strand_(std::move(strand)), control_(std::move(c)) {}
  HeartbeatStop(const HeartbeatStop&) = delete;
  HeartbeatStop& operator=(const HeartbeatStop&) = delete;
  ~HeartbeatStop() {
    asio::post(strand_, [control = control_] {
      control->stopped = true;
      control->stop.emit(asio::cancellation_type::terminal);
    });
  }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<HeartbeatControl> control_;
};

// Between ticks nothing else reads stream 0: whatever the peer sends there
// is taken and dropped, so the bounded control queue never fills up and
// stalls the dispatcher.
asio::awaitable<void> drain_control(cloak::MuxConnection mux) {
  for (;;) {
    auto message = co_await mux.recv_control();
    if (!message) co_return;
  }
}

asio::awaitable<void> heartbeat_loop(std::shared_ptr<HeartbeatControl> control, std::weak_ptr<PooledConnection> weak,
                                     std::string id, HeartbeatTimings timings,
                                     std::shared_ptr<UpstreamQuality> quality) {
  using Millis = std::chrono::duration<double, std::milli>;
  auto ex = co_await asio::this_coro::executor;
  // Measuring, one connection of the upstream (the one holding the quality
  // record's claim) pings every measure interval, streams or not, and a ping
  // unanswered for two intervals counts as lost; the connection is still
  // retired only once pings have gone unanswered for the whole pong wait.
  // The others keep the idle heartbeat, but look at the claim every measure
  // interval, so that one takes over at once when the measurer goes.
  const bool may_measure = timings.measure_interval.count() > 0 && quality;
  const auto tick = may_measure ? timings.measure_interval : timings.interval;
  const auto fast_wait = std::min(timings.pong_wait, std::max<std::chrono::milliseconds>(
                                                         2 * timings.measure_interval, std::chrono::milliseconds(500)));
  std::uint32_t sequence = 0;
  std::optional<steady::time_point> unanswered_since;
  std::optional<steady::time_point> last_ping;
  auto next = steady::now();
  for (;;) {
    if (control->stopped) co_return;
    std::optional<cloak::MuxConnection> mux;
    {
      auto conn = weak.lock();
      if (!conn || !conn->alive()) co_return;
      const bool measuring = may_measure && quality->claim_measurer(control.get(), 3 * fast_wait);
      const auto now = steady::now();
      // Half a tick of slack: ticks fall on a fixed schedule, pings just after them.
      const bool idle_due = !last_ping || now - *last_ping + tick / 2 >= timings.interval;
      // With streams open, traffic proves the connection alive.
      if (measuring || (conn->streams() == 0 && idle_due)) {
        const auto wait = measuring ? fast_wait : timings.pong_wait;
        const auto sent_at = now;
        last_ping = sent_at;
        auto outcome = co_await ping_once(conn, sequence++, wait);
        if (control->stopped) co_return;
        if (outcome == PingOutcome::SendFailed) {
          conn->retired.store(true, std::memory_order_release);
          co_return;
        }
        if (outcome == PingOutcome::Ended) co_return;  // not alive any more: the next acquire prunes it
        if (outcome == PingOutcome::Answered) {
          if (quality) quality->record_answer(Millis(steady::now() - sent_at).count());
          unanswered_since.reset();
        }
        if (outcome == PingOutcome::NoAnswer) {
          if (quality) quality->record_loss();
          if (!unanswered_since) unanswered_since = sent_at;
          if (steady::now() - *unanswered_since >= timings.pong_wait && conn->streams() == 0) {
            base::err_line("upstream `" + id + "` heartbeat timed out; retiring pooled dispatcher");
            conn->retired.store(true, std::memory_order_release);
            co_return;
          }
        }
      }
      mux.emplace(conn->mux);
    }
    // Ticks missed while a ping was outstanding are skipped, not made up.
    const auto now = steady::now();
    while (next <= now) next += tick;
    auto draining = base::run_bounded(drain_control(*mux), next - now);
    mux.reset();
    auto drained = co_await std::move(draining);
    if (control->stopped) co_return;
    if (!drained.timed_out) {
      // The multiplexer ended: the next tick finds the connection dead.
      asio::steady_timer rest(ex, next);
      co_await rest.async_wait(use_tuple);
    }
  }
}

}  // namespace

cloak::HeartbeatToken heartbeat_token(std::uint32_t sequence) {
  return {static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
          static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
}

std::shared_ptr<void> start_heartbeat(asio::any_io_executor executor, std::weak_ptr<PooledConnection> connection,
                                      std::string upstream_id, HeartbeatTimings timings,
                                      std::shared_ptr<UpstreamQuality> quality) {
  asio::any_io_executor strand = asio::make_strand(executor);
  auto control = std::make_shared<HeartbeatControl>();
  asio::co_spawn(strand,
                 heartbeat_loop(control, std::move(connection), std::move(upstream_id), timings, std::move(quality)),
                 asio::bind_cancellation_slot(control->stop.slot(), asio::detached));
  return std::make_shared<HeartbeatStop>(strand, std::move(control));
}

}  // namespace vorn::client
