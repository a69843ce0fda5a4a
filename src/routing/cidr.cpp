#include "routing/cidr.hpp"

#include "base/cidr_text.hpp"

namespace vorn::routing {
namespace {

// Clears every bit after the first `prefix` bits of the first `width` bytes.
void clear_host_bits(std::array<std::uint8_t, 16>& bytes, unsigned prefix, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    unsigned first_bit = static_cast<unsigned>(i) * 8;
    if (prefix >= first_bit + 8) continue;
    unsigned keep = prefix > first_bit ? prefix - first_bit : 0;
    bytes[i] = static_cast<std::uint8_t>(bytes[i] & (0xFF00u >> keep));
  }
}

template <std::size_t N>
bool contains_bytes(const std::array<std::uint8_t, 16>& net, unsigned prefix, const std::array<unsigned char, N>& ip) {
  std::array<std::uint8_t, 16> masked{};
  for (std::size_t i = 0; i < N; ++i) masked[i] = ip[i];
  clear_host_bits(masked, prefix, N);
  for (std::size_t i = 0; i < N; ++i)
    if (masked[i] != net[i]) return false;
  return true;
}

// RFC 5952 text: lower-case hex groups without leading zeros, the first
// longest run of two or more zero groups as "::", and dotted IPv4 only for
// IPv4-mapped addresses. The same on every platform, unlike inet_ntop.
std::string ipv6_text(const std::array<std::uint8_t, 16>& b) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
    return "::ffff:" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
           std::to_string(b[15]);
  }
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 prints as
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  // Index 8 is never reached below, so a lone zero group is printed as "0".
  if (best_len < 2) best = 8;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // No colon is added after "::", which already separates the next group.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (g[i] >> shift) & 0xF;
      // The last nibble is printed even when zero, so that a zero group is not left blank.
      if (nibble == 0 && !started && shift != 0) continue;
      started = true;
      out += hex[nibble];
    }
  }
  return out;
}

}  // namespace

std::optional<Cidr> Cidr::parse(std::string_view text) {
  auto parsed = base::parse_cidr_text(text);
  if (!parsed) return std::nullopt;
  const asio::ip::address& ip = parsed->address;
  const unsigned length = parsed->prefix_length;

  Cidr out;
  out.prefix = static_cast<std::uint8_t>(length);
  if (ip.is_v4()) {
    out.family = Family::V4;
    auto b = ip.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) out.address[i] = b[i];
    clear_host_bits(out.address, length, 4);
  } else {
    out.family = Family::V6;
    auto b = ip.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) out.address[i] = b[i];
    clear_host_bits(out.address, length, 16);
  }
  return out;
}

bool Cidr::contains(const asio::ip::address_v4& ip) const {
  // The families never mix: an IPv4-mapped IPv6 address goes to the other overload and is not
  // matched against an IPv4 network.
  return family == Family::V4 && contains_bytes(address, prefix, ip.to_bytes());
}

bool Cidr::contains(const asio::ip::address_v6& ip) const {
  return family == Family::V6 && contains_bytes(address, prefix, ip.to_bytes());
}

asio::ip::address Cidr::network() const {
  if (family == Family::V4) return asio::ip::address_v4({address[0], address[1], address[2], address[3]});
  asio::ip::address_v6::bytes_type b{};
  for (std::size_t i = 0; i < 16; ++i) b[i] = address[i];
  return asio::ip::address_v6(b);
}

std::string Cidr::to_string() const {
  std::string net = family == Family::V4 ? network().to_string() : ipv6_text(address);
  return net + "/" + std::to_string(prefix);
}

}  // namespace vorn::routing
