// libFuzzer target for the parsers of peer input that need no socket: the
// VFLOW decoders, the whole-buffer cloak record decoder and the ServerHello
// parser. No input may crash them, and whatever VFLOW decodes must encode
// back to the same bytes (a 15-byte Caps, which gains its hop_count, excepted).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cloak/cloak_record.hpp"
#include "cloak/server_hello.hpp"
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
  if (auto sh = cloak::parse_server_hello(in)) {
    // Every view must lie inside the input.
    if (sh->message.data() != data || sh->message.size() > size) std::abort();
    if (sh->session_id.data() < data || sh->session_id.data() + sh->session_id.size() > data + size) std::abort();
  }
  return 0;
}
