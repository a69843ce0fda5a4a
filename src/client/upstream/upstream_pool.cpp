#include "client/upstream/upstream_pool.hpp"

#include <mutex>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/output.hpp"
#include "base/use_tuple.hpp"
#include "cloak/mux_failure.hpp"
#include "cloak/vflow_codec.hpp"

namespace vorn::client {

struct PoolShared {
  PoolShared(LaneLimits streams_limits, LaneLimits udp_limits) : streams(streams_limits), udp(udp_limits) {}
  // Held only for prune, pick and append, never across a dial or an open.
  std::mutex mu;
  PoolLane streams;  // TCP flows
  PoolLane udp;      // UDP associations
};

namespace {

using base::use_tuple;
using Millis = std::chrono::duration<double, std::milli>;
using steady = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}

// Until the waiter is woken or `d` has passed.
asio::awaitable<void> wait_for_wake(std::shared_ptr<PoolWaiter> waiter, steady::duration d) {
  if (waiter->woken.load(std::memory_order_acquire)) co_return;
  waiter->timer.expires_after(d);
  co_await waiter->timer.async_wait(use_tuple);
}

PoolLane& lane_of(PoolShared& shared, bool udp) { return udp ? shared.udp : shared.streams; }

void wake_all(std::vector<std::shared_ptr<PoolWaiter>>& waiters) {
  for (auto& w : waiters) w->wake();
  waiters.clear();
}

// A stream on one of the lane's connections ended: its slot goes to the
// first open still waiting.
void stream_released(const std::weak_ptr<PoolShared>& weak, bool udp) {
  auto shared = weak.lock();
  if (!shared) return;
  std::shared_ptr<PoolWaiter> next;
  {
    std::lock_guard lock(shared->mu);
    next = lane_of(*shared, udp).take_first_waiter();
  }
  if (next) next->wake();
}

void hook_release(const std::shared_ptr<PoolShared>& shared, PooledConnection& c, bool udp) {
  std::weak_ptr<PoolShared> weak = shared;
  c.on_release = [weak, udp] { stream_released(weak, udp); };
}

std::size_t udp_connections_for(std::uint64_t associations) {
  const std::uint64_t per = UpstreamPool::kUdpAssociationsPerConn;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (associations + per - 1) / per));
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Ends a dial that its opener left before it finished (the opener's task
// was cancelled or torn down), so the opens waiting for it look again.
struct DialClaim {
  DialClaim(std::shared_ptr<PoolShared> s, bool u, std::shared_ptr<PendingDial> d)
      : shared(std::move(s)), udp(u), dial(std::move(d)) {}
  std::shared_ptr<PoolShared> shared;
  bool udp = false;
  std::shared_ptr<PendingDial> dial;
  DialClaim(const DialClaim&) = delete;
  DialClaim& operator=(const DialClaim&) = delete;
  ~DialClaim() {
    if (!dial) return;
    std::vector<std::shared_ptr<PoolWaiter>> wake;
    {
      std::lock_guard lock(shared->mu);
      lane_of(*shared, udp).finish_dial(dial, nullptr, base::Failure("dial abandoned"), {}, wake);
    }
    wake_all(wake);
  }
};

}  // namespace

UpstreamPool::UpstreamPool(UpstreamConfig upstream, std::shared_ptr<const ClientConfig> config, DialFunction dial,
                           base::Clock& clock, PoolTimings timings, DialFunction udp_dial)
    : upstream_(std::move(upstream)),
      config_(std::move(config)),
      dial_(std::move(dial)),
      udp_dial_(udp_dial ? std::move(udp_dial) : dial_),
      clock_(clock),
      timings_(timings),
      health_(clock),
      quality_(std::make_shared<UpstreamQuality>(config_->quality_history_samples, clock)),
      udp_quality_(std::make_shared<UpstreamQuality>(config_->quality_history_samples, clock)),
      shared_(std::make_shared<PoolShared>(
          LaneLimits{static_cast<std::size_t>(config_->pool_max_size), config_->pool_max_streams_per_conn},
          LaneLimits{udp_connections_for(config_->pool_max_udp_associations), kUdpAssociationsPerConn})) {}

UpstreamPool::~UpstreamPool() = default;

asio::awaitable<DialResult> UpstreamPool::dial() const {
  auto task = dial_();
  co_return co_await std::move(task);
}

void UpstreamPool::add_connection(std::shared_ptr<PooledConnection> connection) {
  hook_release(shared_, *connection, false);
  std::vector<std::shared_ptr<PoolWaiter>> wake;
  {
    std::lock_guard lock(shared_->mu);
    shared_->streams.add(std::move(connection));
    shared_->streams.take_all_waiters(wake);
  }
  wake_all(wake);
}

std::size_t UpstreamPool::live_connections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->streams.live_connections() + shared_->udp.live_connections();
}

std::optional<std::uint32_t> UpstreamPool::agreed_flags() const {
  std::lock_guard lock(shared_->mu);
  if (auto flags = shared_->udp.agreed_flags()) return flags;
  return shared_->streams.agreed_flags();
}

std::size_t UpstreamPool::live_udp_connections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->udp.live_connections();
}

std::chrono::seconds UpstreamPool::idle_limit() const {
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(config_->pool_idle_timeout_secs, 100ull * 365 * 24 * 3600)));
}

std::string UpstreamPool::full_text(LaneId lane) const {
  const bool udp = lane == LaneId::Udp;
  const LaneLimits& limits = lane_of(*shared_, udp).limits();
  return "upstream `" + id() + "`: pool full: " + std::to_string(limits.connections) + " connection(s) x " +
         std::to_string(limits.streams_per_conn) + (udp ? " UDP association(s)" : " stream(s)") +
         " in use, none freed within " + duration_text(timings_.capacity_limit);
}

asio::awaitable<base::Result<UpstreamPool::Lease, base::Failure>> UpstreamPool::run_dial(
    LaneId lane, std::shared_ptr<PendingDial> dial) {
  const bool udp = lane == LaneId::Udp;
  DialClaim claim(shared_, udp, dial);
  const auto started = steady::now();
  auto dialing = udp ? udp_dial_() : dial_();
  auto dialed = co_await std::move(dialing);
  std::vector<std::shared_ptr<PoolWaiter>> wake;
  Lease lease;
  std::optional<base::Failure> failure;
  if (dialed) {
    health_.record_success(Millis(steady::now() - started));
    auto c = std::move(dialed).value();
    hook_release(shared_, *c, udp);
    std::lock_guard lock(shared_->mu);
    lease = lane_of(*shared_, udp).finish_dial(dial, std::move(c), std::nullopt, clock_.now(), wake);
  } else {
    failure = std::move(dialed).error();
    health_.record_failure();
    std::lock_guard lock(shared_->mu);
    lane_of(*shared_, udp).finish_dial(dial, nullptr, failure, clock_.now(), wake);
  }
  claim.dial.reset();
  wake_all(wake);
  if (lease) co_return lease;
  co_return base::fail(std::move(*failure));
}

asio::awaitable<base::Result<UpstreamPool::Lease, base::Failure>> UpstreamPool::acquire(LaneId lane) {
  const bool udp = lane == LaneId::Udp;
  auto ex = co_await asio::this_coro::executor;
  int dial_attempts = 0;
  std::optional<steady::time_point> full_since;
  std::shared_ptr<PendingDial> joined;
  std::optional<std::uint64_t> failures_seen;  // the lane's failed dials when this open began to wait
  for (;;) {
    PoolLane::Picked picked;
    std::shared_ptr<PoolWaiter> waiter;
    std::optional<base::Failure> failed_meanwhile;
    {
      std::lock_guard lock(shared_->mu);
      PoolLane& l = lane_of(*shared_, udp);
      if (failures_seen && *failures_seen != l.failed_dials()) {
        // A dial failed while this open waited, for it or for room: that is
        // this open's failed dial too, so a burst fails after two, together.
        failed_meanwhile = l.last_failure();
        if (joined && joined->promised > 0) --joined->promised;
        joined.reset();
        failures_seen.reset();
      } else {
        picked = l.pick(clock_.now(), idle_limit(), joined);
        if (picked.pick == PoolLane::Pick::Joined) joined = picked.dial;
        if (picked.pick == PoolLane::Pick::Joined || picked.pick == PoolLane::Pick::Full) {
          waiter = std::make_shared<PoolWaiter>(ex);
          l.enqueue(waiter);
          if (!failures_seen) failures_seen = l.failed_dials();
        } else {
          failures_seen.reset();
        }
      }
    }
    if (failed_meanwhile) {
      // The dial's opener writes the retry line; this open only counts and waits.
      if (++dial_attempts >= kDialAttempts) co_return base::fail(std::move(*failed_meanwhile));
      co_await sleep_for(timings_.dial_retry * dial_attempts);
      continue;
    }
    switch (picked.pick) {
      case PoolLane::Pick::Got: co_return std::move(picked.lease);
      case PoolLane::Pick::Joined: {
        auto waiting = wait_for_wake(std::move(waiter), timings_.capacity_wait);
        co_await std::move(waiting);
        continue;
      }
      case PoolLane::Pick::Full: {
        const auto now = steady::now();
        if (!full_since) full_since = now;
        const auto left = *full_since + timings_.capacity_limit - now;
        if (left <= steady::duration::zero()) co_return base::fail(full_text(lane));
        auto waiting = wait_for_wake(std::move(waiter), std::min<steady::duration>(left, timings_.capacity_wait));
        co_await std::move(waiting);
        continue;
      }
      case PoolLane::Pick::Dial: break;
    }
    auto dialing = run_dial(lane, std::move(picked.dial));
    auto dialed = co_await std::move(dialing);
    if (dialed) co_return std::move(dialed).value();
    if (++dial_attempts >= kDialAttempts) co_return base::fail(std::move(dialed).error());
    const auto delay = timings_.dial_retry * dial_attempts;
    base::err_line("upstream `" + id() + "`: acquire failed (attempt " + std::to_string(dial_attempts) + "/" +
                   std::to_string(kDialAttempts) + "), retrying in " +
                   std::to_string(std::chrono::milliseconds(delay).count()) + "ms: " + dialed.error().text);
    co_await sleep_for(delay);
  }
}

asio::awaitable<TunnelOpenResult> UpstreamPool::open_pooled_stream(std::string label, cloak::VflowRequest request) {
  auto encoded = cloak::encode_request(request);
  if (!encoded) co_return base::fail(label + ": " + encoded.error().message());
  const LaneId lane = request.command == cloak::VflowCommand::UdpAssociate ? LaneId::Udp : LaneId::Streams;
  for (int attempt = 1;; ++attempt) {
    auto acquiring = acquire(lane);
    auto lease = co_await std::move(acquiring);
    if (!lease) co_return base::fail(std::move(lease).error().wrapped(label + ": acquire upstream: "));
    const auto& conn = (*lease)->connection();
    auto opening = conn->mux.open_stream(*encoded);
    auto opened = co_await std::move(opening);
    if (opened) {
      cloak::Caps caps = conn->caps;
      co_return TunnelStream{std::move(*lease), std::move(opened).value(), caps, id()};
    }
    const cloak::MuxError error = std::move(opened).error();
    if (error.kind != cloak::MuxError::Kind::Closed && error.kind != cloak::MuxError::Kind::TooManyStreams)
      co_return base::fail(cloak::mux_failure(error).wrapped(label + ": "));
    // A connection out of stream ids refuses as closed too, but it has not
    // failed: it is retired without a mark against the upstream.
    const bool ended = error.kind == cloak::MuxError::Kind::Closed && !conn->mux.is_alive();
    lease->reset();  // the slot is not used after all
    if (ended) health_.record_failure();
    if (attempt == kOpenAttempts)
      co_return base::fail(cloak::mux_failure(error).wrapped(label + ": ", " after 4 attempts"));
    co_await sleep_for(timings_.stream_retry * attempt);
  }
}

asio::awaitable<TunnelOpenResult> UpstreamPool::open_dedicated_stream(std::string label, cloak::VflowRequest request) {
  auto encoded = cloak::encode_request(request);
  if (!encoded) co_return base::fail(label + ": " + encoded.error().message());
  const auto started = steady::now();
  auto dialing = dial_();
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    health_.record_failure();
    co_return base::fail(std::move(dialed).error().wrapped(label + ": acquire dedicated upstream: "));
  }
  health_.record_success(Millis(steady::now() - started));
  auto conn = std::move(dialed).value();
  auto lease = lease_stream(conn);
  auto opening = conn->mux.open_stream(std::move(encoded).value());
  auto opened = co_await std::move(opening);
  if (!opened) {
    health_.record_failure();
    co_return base::fail(cloak::mux_failure(opened.error()).wrapped(label + ": dedicated stream open failed: "));
  }
  // The lease holds the connection: it ends when the stream is dropped.
  co_return TunnelStream{std::move(lease), std::move(opened).value(), conn->caps, id()};
}

}  // namespace vorn::client
