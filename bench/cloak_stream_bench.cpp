// Cloak records through two VeilTlsStreams over a real loopback TCP
// connection: the whole data path below the multiplexer, syscalls included.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "cloak/cloak_record.hpp"
#include "cloak/veil_tls_stream.hpp"

namespace vorn::cloak {
namespace {

RecordProtector make(CipherSuite s, std::uint8_t fill) {
  return *RecordProtector::create(s, base::Bytes(key_size_of(s), fill), base::Bytes(12, fill));
}

void BM_CloakRecordsOverLoopback(benchmark::State& state) {
  const std::size_t frame_size = static_cast<std::size_t>(state.range(0));
  const auto suite = CipherSuite::Aes128GcmSha256;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  b = acceptor.accept();
  // As on a tunnel connection: no Nagle delay between records.
  a.set_option(asio::ip::tcp::no_delay(true));
  b.set_option(asio::ip::tcp::no_delay(true));
  VeilTlsStream writer(std::move(a), TlsRecordReader(), make(suite, 1), make(suite, 2));
  VeilTlsStream reader(std::move(b), TlsRecordReader(), make(suite, 2), make(suite, 1));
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
