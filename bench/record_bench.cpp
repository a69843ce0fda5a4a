// Data-path costs of the tunnel wire: protecting (and opening) 16 KiB TLS
// records per suite, and sealing/opening 1200-byte native UDP payloads.
#include <benchmark/benchmark.h>

#include "cloak/native_udp.hpp"
#include "cloak/record_protector.hpp"

namespace vorn::cloak {
namespace {

// 2^14 bytes is the most plaintext one TLS record may carry, so each iteration handles exactly one
// full record.
constexpr std::size_t kRecord = 16384;

// Gives the same key and IV for a suite on every call, which lets a reader made here open what a
// writer made here protects. The result of create() is dereferenced directly, so pass only suites
// it accepts.
RecordProtector make(CipherSuite s) {
  return *RecordProtector::create(s, base::Bytes(key_size_of(s), 0x5c), base::Bytes(12, 0x3a));
}

void BM_RecordProtect(benchmark::State& state) {
  const auto suite = static_cast<CipherSuite>(state.range(0));
  auto writer = make(suite);
  // protect_into() gets a bare pointer, so wire must have its full protected size beforehand.
  base::Bytes content(kRecord, 0x42), wire(RecordProtector::protected_size(kRecord));
  const base::ByteSpan parts[1] = {content};
  for (auto _ : state) {
    if (!writer.protect_into(parts, ContentType::ApplicationData, wire.data())) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}

void BM_RecordProtectOpen(benchmark::State& state) {
  const auto suite = static_cast<CipherSuite>(state.range(0));
  auto writer = make(suite);
  auto reader = make(suite);
  base::Bytes content(kRecord, 0x42), wire(RecordProtector::protected_size(kRecord));
  const base::ByteSpan parts[1] = {content};
  for (auto _ : state) {
    // TLS 1.3 nonces follow a record counter, so one protect and one open per iteration keep
    // writer and reader in step.
    writer.protect_into(parts, ContentType::ApplicationData, wire.data());
    auto r = reader.open(base::ByteSpan(wire).first(kRecordHeaderSize),
                         std::span<std::uint8_t>(wire.data() + kRecordHeaderSize, wire.size() - kRecordHeaderSize));
    if (!r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r);
  }
  // Plaintext is counted once although it is both protected and opened, so the rate is that of the
  // round trip.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}

// The arguments are the TLS 1.3 wire codes of the suites, which the benchmarks cast straight to
// CipherSuite.
void suites(benchmark::internal::Benchmark* b) {
  b->ArgName("suite");
  for (int s : {0x1301, 0x1302, 0x1303}) b->Arg(s);
}
BENCHMARK(BM_RecordProtect)->Apply(suites);
BENCHMARK(BM_RecordProtectOpen)->Apply(suites);

constexpr std::size_t kPayload = 1200;
const base::Destination kTarget = base::Destination::ipv4(asio::ip::address_v4(0x7f000001));

NativeUdpKey bench_key() { return std::move(derive_native_udp_key("00112233445566778899aabbccddeeff")).value(); }

void BM_NativeUdpSeal(benchmark::State& state) {
  auto key = bench_key();
  base::Bytes payload(kPayload, 0x17), packet;
  for (auto _ : state) {
    if (!seal_native_udp_into(key, 7, kTarget, 27015, payload, packet)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_NativeUdpSeal);

void BM_NativeUdpOpen(benchmark::State& state) {
  auto key = bench_key();
  base::Bytes payload(kPayload, 0x17), packet, plain;
  // Sealed once outside the loop so that only opening is timed. Every iteration opens this same
  // packet, which works only while opening leaves it unchanged and accepts repeats.
  if (!seal_native_udp_into(key, 7, kTarget, 27015, payload, packet)) state.SkipWithError("seal failed");
  for (auto _ : state) {
    auto view = open_native_udp_into(key, packet, plain);
    if (!view) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(view);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_NativeUdpOpen);

}  // namespace
}  // namespace vorn::cloak
