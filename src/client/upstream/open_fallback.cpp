/*
 * Opens a stream in at most two tries, one per pool. The health of the asked upstream decides
 * which pool goes first; if that open fails, the other pool gets the second try. Log lines mark
 * each switch, and when both tries fail their errors are merged, so the caller sees either a
 * stream or a single failure. The pooled and dedicated variants share this path and differ only in
 * the pool method called and the wording.
 */
#include "client/upstream/open_fallback.hpp"

#include "base/route_log.hpp"
#include "client/upstream/pool_map.hpp"

namespace vorn::client {
namespace {

// The words that tell the pooled and the dedicated lines apart.
struct Wording {
  const char* degraded_onto;  // "...; opening [dedicated stream ]on fallback"
  const char* fallback;       // "[dedicated ]fallback tunnel"
  const char* tunnel;         // "[dedicated ]tunnel"
};
constexpr Wording kPooled{"opening on fallback", "fallback tunnel", "tunnel"};
constexpr Wording kDedicated{"opening dedicated stream on fallback", "dedicated fallback tunnel", "dedicated tunnel"};

asio::awaitable<TunnelOpenResult> open_once(UpstreamPool& pool, OpenKind kind, std::string label,
                                            cloak::VflowRequest request) {
  if (kind == OpenKind::Pooled) {
    auto task = pool.open_pooled_stream(std::move(label), std::move(request));
    co_return co_await std::move(task);
  }
  auto task = pool.open_dedicated_stream(std::move(label), std::move(request));
  co_return co_await std::move(task);
}

// Both opens' failures in one text, which counts as either of them.
base::Failure joined(const std::string& before_first, const base::Failure& first, const std::string& before_second,
                     const base::Failure& second) {
  return {base::either_kind(first.kind, second.kind), before_first + first.text + before_second + second.text};
}

}  // namespace

std::string no_pool_text(const std::string& label, const std::string& upstream_id) {
  return label + ": no pool for upstream `" + upstream_id + "`";
}

asio::awaitable<TunnelOpenResult> open_on_upstream_or_fallback(PoolMap& pools, std::optional<std::string> fallback,
                                                               OpenKind kind, std::string label,
                                                               std::string upstream_id, cloak::VflowRequest request) {
  const Wording& w = kind == OpenKind::Pooled ? kPooled : kDedicated;
  const std::string& id = upstream_id;
  UpstreamPool* original = pools.find(id);
  // Null when no fallback is configured, when it is the asked upstream itself, or when it has no
  // pool. In each case a failed first open is final.
  UpstreamPool* fallback_pool = fallback && *fallback != id ? pools.find(*fallback) : nullptr;
  const std::string fb = fallback_pool ? *fallback : std::string();

  UpstreamPool* chosen = original;
  bool on_fallback = false;
  // Health is consulted only when there is another pool to go to, so a degraded upstream without a
  // usable fallback is still tried.
  if (original && fallback_pool && original->health().check_degraded()) {
    base::route_log("warn: " + label + ": tunnel(" + id + ") degraded; " + w.degraded_onto + " tunnel(" + fb + ")");
    chosen = fallback_pool;
    on_fallback = true;
  }
  // This happens only when the asked upstream has no pool. A fallback does not step in for it,
  // since the switch above needs both pools.
  if (!chosen) co_return base::fail(no_pool_text(label, id));

  // The label and request are copied here because a second try may need them; the second try can
  // then move the request.
  auto first_task = open_once(*chosen, kind, label, request);
  auto first = co_await std::move(first_task);
  if (first) co_return std::move(first);
  base::Failure error = std::move(first).error();

  // Being degraded does not rule the original out: it still gets one try, so a broken fallback
  // alone does not fail the open.
  if (on_fallback) {
    base::route_log("warn: " + label + ": " + w.fallback + "(" + fb + ") failed (" + error.text +
                    "); probing original tunnel(" + id + ") once");
    auto second_task = open_once(*original, kind, label, std::move(request));
    auto second = co_await std::move(second_task);
    if (second) co_return std::move(second);
    // With label a, original x and fallback y, a pooled open reads "a: fallback tunnel(y) failed:
    // E1; original tunnel(x) failed: E2", in the order of the tries.
    co_return base::fail(joined(label + ": " + w.fallback + "(" + fb + ") failed: ", error,
                                "; original tunnel(" + id + ") failed: ", second.error()));
  }
  // Here the asked upstream was tried first because it was not degraded, and the fallback is the
  // second and last try.
  if (fallback_pool) {
    base::route_log("warn: " + label + ": " + w.tunnel + "(" + id + ") failed (" + error.text +
                    "); trying fallback tunnel(" + fb + ")");
    auto second_task = open_once(*fallback_pool, kind, label, std::move(request));
    auto second = co_await std::move(second_task);
    if (second) co_return std::move(second);
    co_return base::fail(joined(label + ": " + w.tunnel + "(" + id + ") failed: ", error,
                                "; fallback tunnel(" + fb + ") failed: ", second.error()));
  }
  co_return base::fail(std::move(error).wrapped(label + ": " + w.tunnel + "(" + id + ") failed: "));
}

}  // namespace vorn::client
