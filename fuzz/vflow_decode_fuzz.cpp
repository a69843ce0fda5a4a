// libFuzzer target for the VFLOW decoders and the whole-buffer cloak record
// decoder: no input may crash them, and whatever decodes must encode back
// to the same bytes (a 15-byte Caps, which gains its hop_count, excepted).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cloak/cloak_record.hpp"
#include "cloak/vflow_codec.hpp"

using namespace vorn;

namespace {

void same_or_die(const base::Bytes& a, const std::uint8_t* data, std::size_t size) {
  if (a.size() != size || (size && std::memcmp(a.data(), data, size) != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteSpan in(data, size);
  if (auto r = cloak::decode_request(in)) {
    auto enc = cloak::encode_request(*r);
    if (!enc) std::abort();
    same_or_die(*enc, data, size);
  }
  if (auto c = cloak::decode_control(in)) {
    auto enc = cloak::encode_control(*c);
    if (!enc) std::abort();
    if (!(size == 15 && data[0] == 0x50)) same_or_die(*enc, data, size);
  }
  if (auto d = cloak::decode_datagram(in)) {
    auto enc = cloak::encode_datagram(*d);
    if (!enc) std::abort();
    same_or_die(*enc, data, size);
  }
  (void)cloak::decode_cloak_record(in);
  return 0;
}
