/*
 * Hands out streams on a list of shared connections, or on a connection outside that list. A
 * pooled open encodes its request, then acquire() loops over select(), which prunes the list and
 * either leases a slot, asks for a dial or reports the pool full. The lease travels with the
 * stream and keeps its slot counted until it is dropped. The mutex guards the list, while dials,
 * opens and sleeps run without it, so the list may have changed after each wait and is examined
 * again.
 */
#include "client/upstream/upstream_pool.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/output.hpp"
#include "base/use_tuple.hpp"
#include "cloak/mux_failure.hpp"
#include "cloak/vflow_codec.hpp"

namespace vorn::client {
namespace {

using base::use_tuple;
using Millis = std::chrono::duration<double, std::milli>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}

}  // namespace

UpstreamPool::UpstreamPool(UpstreamConfig upstream, std::shared_ptr<const ClientConfig> config, DialFunction dial,
                           base::Clock& clock, PoolTimings timings)
    : upstream_(std::move(upstream)),
      config_(std::move(config)),
      dial_(std::move(dial)),
      clock_(clock),
      timings_(timings),
      health_(clock) {}

asio::awaitable<DialResult> UpstreamPool::dial() const {
  auto task = dial_();
  co_return co_await std::move(task);
}

void UpstreamPool::add_connection(std::shared_ptr<PooledConnection> connection) {
  std::lock_guard lock(mu_);
  connections_.push_back(std::move(connection));
}

std::size_t UpstreamPool::live_connections() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& c : connections_) n += c->alive() ? 1 : 0;
  return n;
}

void UpstreamPool::prune_locked(base::Clock::time_point now) {
  // The cap of 100 years still fits a 64-bit count of nanoseconds, so comparing it with the
  // clock's durations cannot overflow.
  const auto idle_limit = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(config_->pool_idle_timeout_secs, 100ull * 365 * 24 * 3600)));
  // A removed connection keeps serving the streams already on it and ends
  // when the last of them lets it go.
  connections_.remove_if([&](const std::shared_ptr<PooledConnection>& c) {
    if (!c->alive()) return true;
    // `last_used` moves only when a stream is handed out, so a connection busy with one long
    // stream can also leave the list here.
    if (now - c->last_used > idle_limit) return true;
    return c->retire_after && now - c->created > *c->retire_after;
  });
}

// Pruning, choosing and leasing happen under one lock, so two callers cannot both take a
// connection's last slot.
UpstreamPool::Selection UpstreamPool::select(Lease& out) {
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  prune_locked(now);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    auto& c = *it;
    if (!c->alive() || c->streams() >= config_->pool_max_streams_per_conn) continue;
    // Least recently used first: the chosen one goes to the back.
    auto chosen = c;
    // `c` refers into the list node and dies with it; `chosen` keeps the connection alive until it
    // is put back.
    connections_.erase(it);
    chosen->last_used = now;
    out = lease_stream(chosen);
    connections_.push_back(std::move(chosen));
    return Selection::Got;
  }
  return connections_.size() >= config_->pool_max_size ? Selection::Full : Selection::Dial;
}

// Waiting for room does not use up a dial attempt; only failed dials do.
asio::awaitable<base::Result<UpstreamPool::Lease, base::Failure>> UpstreamPool::acquire() {
  int dial_attempts = 0;
  for (;;) {
    Lease lease;
    const Selection selection = select(lease);
    if (selection == Selection::Got) co_return lease;
    if (selection == Selection::Full) {
      co_await sleep_for(timings_.capacity_wait);
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    auto dialing = dial_();
    auto dialed = co_await std::move(dialing);
    if (dialed) {
      health_.record_success(Millis(std::chrono::steady_clock::now() - started));
      // The connection joins the list with its first stream already leased, so the caller that
      // dialed it is sure of a slot.
      std::lock_guard lock(mu_);
      auto c = std::move(dialed).value();
      c->last_used = clock_.now();
      lease = lease_stream(c);
      connections_.push_back(std::move(c));
      co_return lease;
    }
    health_.record_failure();
    if (++dial_attempts >= kDialAttempts) co_return base::fail(std::move(dialed).error());
    // With two attempts there is one pause, 750 * 1 = 750 ms by default. The loop then selects
    // again, so a slot freed meanwhile saves the second dial.
    const auto delay = timings_.dial_retry * dial_attempts;
    base::err_line("upstream `" + id() + "`: acquire failed (attempt " + std::to_string(dial_attempts) + "/" +
                   std::to_string(kDialAttempts) + "), retrying in " +
                   std::to_string(std::chrono::milliseconds(delay).count()) + "ms: " + dialed.error().text);
    co_await sleep_for(delay);
  }
}

asio::awaitable<TunnelOpenResult> UpstreamPool::open_pooled_stream(std::string label, cloak::VflowRequest request) {
  // Encoded once, ahead of acquire(), so a request that cannot be encoded costs no connection and
  // every attempt sends the same bytes.
  auto encoded = cloak::encode_request(request);
  if (!encoded) co_return base::fail(label + ": " + encoded.error().message());
  for (int attempt = 1;; ++attempt) {
    auto acquiring = acquire();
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
    // Only these two kinds are worth another connection; other errors go straight to the caller.
    if (error.kind != cloak::MuxError::Kind::Closed && error.kind != cloak::MuxError::Kind::TooManyStreams)
      co_return base::fail(cloak::mux_failure(error).wrapped(label + ": "));
    // A connection out of stream ids refuses as closed too, but it has not
    // failed: it is retired without a mark against the upstream.
    const bool ended = error.kind == cloak::MuxError::Kind::Closed && !conn->mux.is_alive();
    // Dropped before the pause so others can use the slot, and after `ended` is worked out, since
    // `conn` is reached through the lease.
    lease->reset();  // the slot is not used after all
    // acquire() has already recorded its own dial failures; this adds the connection that died
    // afterwards.
    if (ended) health_.record_failure();
    if (attempt == kOpenAttempts)
      co_return base::fail(cloak::mux_failure(error).wrapped(label + ": ", " after 4 attempts"));
    // The default pauses are 15, 30 and 45 ms, 90 ms in all; the fourth failure returns without
    // one.
    co_await sleep_for(timings_.stream_retry * attempt);
  }
}

// The connection never enters `connections_`, so select() cannot share it and it does not count
// towards `pool_max_size`. There is one dial and one open, with no retry.
asio::awaitable<TunnelOpenResult> UpstreamPool::open_dedicated_stream(std::string label, cloak::VflowRequest request) {
  auto encoded = cloak::encode_request(request);
  if (!encoded) co_return base::fail(label + ": " + encoded.error().message());
  const auto started = std::chrono::steady_clock::now();
  auto dialing = dial_();
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    health_.record_failure();
    co_return base::fail(std::move(dialed).error().wrapped(label + ": acquire dedicated upstream: "));
  }
  health_.record_success(Millis(std::chrono::steady_clock::now() - started));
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
