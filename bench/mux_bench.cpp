// One multiplexed stream over a real loopback connection, client role to
// server role: stream writes, dispatcher batching, record protection and
// delivery to the reader, syscalls included.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "cloak/mux_connection.hpp"
#include "stream_fixture.hpp"

namespace vorn::cloak {
namespace {

// Sets up a client and a server multiplexer over one loopback pair, opens a single stream between
// them, and times batches of chunks sent from one end to the other. Everything runs on the
// benchmark thread, which steps the io_context itself until a condition holds. The coroutines get
// raw pointers to locals of the benchmark function, so those must outlive them. A failed transfer
// sets a shared flag that is checked after the last round.
constexpr int kBatch = 64;

asio::awaitable<void> open_pair(MuxConnection* client, MuxConnection* server, std::optional<MuxStream>* out,
                                std::optional<MuxStream>* in) {
  base::Bytes request(8, 1);
  auto s = co_await client->open_stream(std::move(request));
  if (s) out->emplace(std::move(s).value());
  auto a = co_await server->accept_stream();
  if (a) {
    in->emplace(std::move(*a));
    (void)co_await (*in)->read();  // the request
  }
}

asio::awaitable<void> write_batch(MuxStream* s, std::size_t size, bool* failed) {
  for (int i = 0; i < kBatch; ++i) {
    // A new chunk for each write, since write() is handed the buffer by move.
    base::Bytes chunk(size, 0x6b);
    if (!(co_await s->write(std::move(chunk))).ok()) *failed = true;
  }
}

asio::awaitable<void> read_batch(MuxStream* s, std::size_t size, bool* failed) {
  std::size_t got = 0;
  // Counts bytes, not chunks, so it doesn't matter how the data is split on the way: at size 1200
  // a batch ends after 64 * 1200 = 76800 bytes.
  while (got < kBatch * size) {
    auto r = co_await s->read();
    if (!r.is_data()) {
      *failed = true;
      // Ends the batch early, since the missing bytes might never come and the round waits for
      // this coroutine.
      co_return;
    }
    got += r.chunk().size();
  }
}

void BM_MuxStreamOverLoopback(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  fixture::StreamPair pair;
  pair.no_delay();
  asio::io_context& io = pair.net.io;
  MuxOptions server_options;
  server_options.role = MuxRole::Server;
  std::optional<MuxConnection> client(start_mux(pair.client(), MuxOptions{}));
  std::optional<MuxConnection> server(start_mux(pair.server(), server_options));
  std::optional<MuxStream> out, in;
  asio::co_spawn(io, open_pair(&*client, &*server, &out, &in), asio::detached);
  while (!(out && in)) io.run_one();
  bool failed = false;
  for (auto _ : state) {
    asio::co_spawn(io, write_batch(&*out, size, &failed), asio::detached);
    // The reader's end finishes the round. A flag is watched because run() would return only once
    // the context had no work left at all.
    bool read_done = false;
    asio::co_spawn(io, read_batch(&*in, size, &failed), [&read_done](std::exception_ptr) { read_done = true; });
    while (!read_done) io.run_one();
  }
  if (failed) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * size));
  // Streams go before their connections, and the final run() then completes the handlers still
  // queued while the io_context in pair is alive.
  out.reset();
  in.reset();
  client.reset();
  server.reset();
  io.restart();
  io.run();
}
BENCHMARK(BM_MuxStreamOverLoopback)->Arg(1200)->Arg(16384)->UseRealTime();

}  // namespace
}  // namespace vorn::cloak
