#include "dns/split_dns_resolver.hpp"

#include "dns/dns_server_list.hpp"

namespace vorn::dns {
namespace {

using base::Bytes;
using Kind = routing::RouteAction::Kind;

// Name as compared with suffixes: trailing dots gone, ASCII lowercased.
std::string comparable_name(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The character before the suffix must be a dot, so that only whole labels match. For
// "a.discord.media" (15 characters, suffix 13) index 1 is a dot and it matches; "xdiscord.media"
// has "x" at index 0 and does not.
bool has_suffix(std::string_view name, std::string_view suffix) {
  if (name == suffix) return true;
  return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

// A full pool whose every address is still owed to its name fails the
// query rather than take an address from under a program.
Bytes fake_answer(const Bytes& request, const DnsQuestion& q, FakeIpPool& pool, std::uint32_t ttl) {
  auto address = pool.allocate(q.name, ttl);
  if (!address) return build_error_response(request, q, kRcodeServerFailure);
  return build_answer_response(request, q, {asio::ip::address(*address)}, ttl);
}

}  // namespace

SplitDnsResolver::SplitDnsResolver(const DnsConfig& config, SplitDnsResolverParts parts)
    : parts_(std::move(parts)),
      geo_local_suffixes_(config.geo_local_suffixes),
      ttl_secs_(config.fake_ip_ttl_secs),
      fake_direct_(config.fake_direct),
      split_direct_real_dns_(config.split_direct_real_dns) {}

asio::awaitable<std::optional<Bytes>> SplitDnsResolver::handle_query(Bytes request) const {
  if (request.size() < kHeaderSize) co_return std::nullopt;
  // Answering a response would let one forged datagram (source = our own
  // address) make the listener answer itself forever.
  if (is_response(request)) co_return std::nullopt;
  auto q = parse_question(request);
  if (!q) co_return std::nullopt;
  if (question_count(request) != 1) co_return build_error_response(request, *q, kRcodeRefused);
  // "a\.b" (one label) and "a.b" (two) are different names with one text;
  // answering the first by the rules and the address of the second would
  // hand both one address.
  if (q->dotted_label) co_return build_error_response(request, *q, kRcodeRefused);

  if (parts_.refuse_doh_canary && comparable_name(q->name) == kDohCanaryName)
    co_return build_error_response(request, *q, kRcodeNameError);

  routing::RouteAction action = parts_.routes->action_for_domain(q->name);
  switch (q->qtype) {
    case kTypeA: co_return co_await answer_a(request, *q, action);
    case kTypeAaaa:
      // IPv4 only: no AAAA records are ever handed out.
      co_return build_error_response(request, *q, action.kind == Kind::Block ? kRcodeNameError : kRcodeNoError);
    default: co_return build_error_response(request, *q, kRcodeNoError);
  }
}

asio::awaitable<Bytes> SplitDnsResolver::answer_a(const Bytes& request, const DnsQuestion& q,
                                                  const routing::RouteAction& action) const {
  if (has_suffix(comparable_name(q.name), kVoiceMediaSuffix)) {
    if (action.kind == Kind::Block) co_return build_error_response(request, q, kRcodeNameError);
    co_return fake_answer(request, q, *parts_.pool, kVoiceMediaTtlSecs);
  }
  switch (action.kind) {
    case Kind::Proxy:
    case Kind::Chain:
    case Kind::Fastest: co_return fake_answer(request, q, *parts_.pool, ttl_secs_);
    case Kind::Block: co_return build_error_response(request, q, kRcodeNameError);
    case Kind::Direct: break;
  }
  if (split_direct_real_dns_) co_return co_await answer_real(request, q, true);
  if (fake_direct_) co_return fake_answer(request, q, *parts_.pool, ttl_secs_);
  co_return co_await answer_real(request, q, false);
}

asio::awaitable<Bytes> SplitDnsResolver::answer_real(const Bytes& request, const DnsQuestion& q, bool pin) const {
  DnsLookup* lookup = parts_.direct.get();
  if (parts_.geo_local) {
    std::string name = comparable_name(q.name);
    for (const auto& suffix : geo_local_suffixes_) {
      if (has_suffix(name, suffix)) {
        lookup = parts_.geo_local.get();
        break;
      }
    }
  }
  auto found = co_await lookup->resolve(q.name, kTypeA);
  if (!found) co_return build_error_response(request, q, kRcodeServerFailure);

  std::vector<asio::ip::address> v4;
  std::vector<asio::ip::address_v4> to_pin;
  for (const auto& a : *found) {
    if (!a.is_v4()) continue;
    v4.push_back(a);
    to_pin.push_back(a.to_v4());
  }
  // The flow that follows reaches the address by its name's rule, not by
  // the address alone.
  if (parts_.answered && !to_pin.empty()) parts_.answered->remember(q.name, to_pin, ttl_secs_);
  if (pin && parts_.pinner && !to_pin.empty()) co_await parts_.pinner->pin(std::move(to_pin));
  co_return build_answer_response(request, q, v4, ttl_secs_);
}

std::shared_ptr<SplitDnsResolver> make_split_dns_resolver(asio::any_io_executor executor, const DnsConfig& config,
                                                          std::shared_ptr<const DomainRouteLookup> routes,
                                                          std::shared_ptr<RoutePinner> pinner, bool refuse_doh_canary) {
  SplitDnsResolverParts parts;
  parts.routes = std::move(routes);
  parts.pool = std::make_shared<FakeIpPool>(config.fake_ip_capacity, config.fake_ip_ttl_secs);
  parts.direct = std::make_shared<UdpDnsLookup>(executor, direct_server_list(config.upstream_direct));
  if (!config.geo_local_suffixes.empty()) {
    parts.geo_local = std::make_shared<UdpDnsLookup>(executor, geo_local_server_list(config.upstream_geo_local));
  }
  parts.pinner = std::move(pinner);
  parts.answered = std::make_shared<AnsweredNames>();
  parts.refuse_doh_canary = refuse_doh_canary;
  return std::make_shared<SplitDnsResolver>(config, std::move(parts));
}

}  // namespace vorn::dns
