// Fuzz target: the one parser of replies from upstream and public DNS
// servers. The input is a query (its length in the first two bytes) and a
// reply to it; whatever the bytes, nothing is read past either, and a reply
// that parses carries the query's ID, is a response, and yields only
// addresses of the asked family.
#include <cstddef>
#include <cstdint>

#include "dns/dns_reply.hpp"
#include "dns/dns_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::dns;
  if (size < 2) return 0;
  const std::size_t query_size = (std::size_t{data[0]} << 8) | data[1];
  if (query_size > size - 2) return 0;
  vorn::base::ByteSpan query(data + 2, query_size);
  vorn::base::ByteSpan reply(data + 2 + query_size, size - 2 - query_size);

  for (std::uint16_t qtype : {kTypeA, kTypeAaaa}) {
    auto parsed = parse_reply(reply, query, qtype);
    if (!parsed) continue;
    if (reply.size() < kHeaderSize || message_id(reply) != message_id(query) || (reply[2] & kQrBit) == 0 ||
        question_count(reply) != 1) {
      __builtin_trap();
    }
    if (parsed->truncated != ((reply[2] & 0x02) != 0) || parsed->rcode != (reply[3] & 0x0F)) __builtin_trap();
    for (const auto& a : parsed->addresses) {
      if (a.is_v4() != (qtype == kTypeA)) __builtin_trap();
    }
  }
  return 0;
}
