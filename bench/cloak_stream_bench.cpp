// Cloak records through two VeilTlsStreams over a real loopback TCP
// connection: the whole data path below the multiplexer, syscalls included.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "cloak/cloak_record.hpp"
#include "cloak/veil_tls_stream.hpp"
#include "stream_fixture.hpp"

namespace vorn::cloak {
namespace {

void BM_CloakRecordsOverLoopback(benchmark::State& state) {
  const std::size_t frame_size = static_cast<std::size_t>(state.range(0));
  fixture::StreamPair pair;
  pair.no_delay();
  asio::io_context& io = pair.net.io;
  VeilTlsStream writer = pair.client();
  VeilTlsStream reader = pair.server();
  const base::Bytes frame(frame_size, 0x6b);
  constexpr int kBatch = 64;
  bool failed = false;
  for (auto _ : state) {
    // One batch: 64 records written while the other end reads them.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kBatch; ++i)
            if (!(co_await write_cloak_record(writer, frame)).ok()) failed = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kBatch; ++i) {
            auto r = co_await read_cloak_record(reader);
            if (!r || r->size() != frame_size) failed = true;
          }
        },
        asio::detached);
    io.restart();
    io.run();
  }
  if (failed) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * frame_size));
}
BENCHMARK(BM_CloakRecordsOverLoopback)->Arg(1200)->Arg(16384)->UseRealTime();

}  // namespace
}  // namespace vorn::cloak
