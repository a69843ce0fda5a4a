// Throughput of the split-DNS hot paths: fake-address allocation (new and
// repeated names), reverse lookup, and question parse plus fake answer.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dns/dns_wire.hpp"
#include "dns/fake_ip_pool.hpp"

namespace {

using vorn::dns::FakeIpPool;

// Times fake-address allocation for new and for known names, reverse lookup, and parsing plus
// answering a question, all on one thread. Pools, name lists and the query are built before each
// timed loop, so only the calls under test and the index step are measured. The allocation and
// lookup loops wrap their index with a mask, which works only because the list lengths, 262144,
// 4096 and 65536, are powers of two.
std::vector<std::string> names(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back("host" + std::to_string(i) + ".game.example");
  return out;
}

// Every allocation is a new name, so a full pool evicts on each one (a TTL
// of 0: every answer has run out by the next allocation).
void BM_FakeIpAllocateNewName(benchmark::State& state) {
  FakeIpPool pool(65536, 0);
  auto list = names(1 << 18);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.allocate(list[i]));
    i = (i + 1) & (list.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FakeIpAllocateNewName);

void BM_FakeIpAllocateKnownName(benchmark::State& state) {
  FakeIpPool pool(65536, 30);
  auto list = names(4096);
  // Puts all 4096 names in the pool before timing, so the loop below meets only names already
  // allocated.
  for (const auto& n : list) pool.allocate(n);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.allocate(list[i]));
    // Wraps without a division: after index 4095, 4096 & 4095 gives 0.
    i = (i + 1) & (list.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FakeIpAllocateKnownName);

void BM_FakeIpReverseLookup(benchmark::State& state) {
  FakeIpPool pool(65536, 30);
  std::vector<asio::ip::address_v4> addrs;
  for (const auto& n : names(65536)) addrs.push_back(*pool.allocate(n));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.reverse_lookup(addrs[i]));
    i = (i + 1) & (addrs.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FakeIpReverseLookup);

void BM_ParseQuestionAndAnswer(benchmark::State& state) {
  auto query = *vorn::dns::encode_query("www.game.example", vorn::dns::kTypeA, 7);
  std::vector<asio::ip::address> answer{asio::ip::make_address("198.18.0.2")};
  for (auto _ : state) {
    auto q = vorn::dns::parse_question(query);
    benchmark::DoNotOptimize(vorn::dns::build_answer_response(query, *q, answer, 30));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseQuestionAndAnswer);

}  // namespace
