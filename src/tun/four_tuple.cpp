#include "tun/four_tuple.hpp"

#include <random>

namespace vorn::tun {
namespace {

struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

HashKey draw_key() {
  std::random_device device;
  auto word = [&device] { return (std::uint64_t{device()} << 32) | device(); };
  const std::uint64_t k0 = word();
  return HashKey{k0, word()};
}

const HashKey& hash_key() {
  static const HashKey key = draw_key();
  return key;
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

}  // namespace

std::size_t FourTupleHash::operator()(const FourTuple& t) const noexcept {
  const HashKey& key = hash_key();
  const std::uint64_t addresses = (std::uint64_t{t.application.address} << 32) | t.remote.address;
  const std::uint64_t ports = (std::uint64_t{t.application.port} << 16) | t.remote.port;
  return static_cast<std::size_t>(mix(mix(addresses ^ key.k0) ^ ports ^ key.k1));
}

}  // namespace vorn::tun
