// The key of both flow tables: the application's endpoint and the remote one
// it addresses, hashed with a key drawn once per process so that packets
// from the machine cannot steer entries into one bucket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tun/ip_packet.hpp"

namespace vorn::tun {

struct FourTuple {
  Ipv4Endpoint application;
  Ipv4Endpoint remote;
  friend bool operator==(const FourTuple&, const FourTuple&) = default;
};

struct FourTupleHash {
  std::size_t operator()(const FourTuple& t) const noexcept;
};

}  // namespace vorn::tun
