// libFuzzer target for the geosite text parser and the other routing text
// inputs (network prefixes, domain suffix tests). Any input must either load
// or give an error; a loaded set must answer matches consistently with the
// plain suffix definition.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "routing/cidr.hpp"
#include "routing/domain_text.hpp"
#include "routing/geosite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace vorn::routing;

  (void)Cidr::parse(input);
  (void)geosite_tag(input);

  auto set = parse_geosite("fuzz", "fuzz.txt", input);
  if (!set) return 0;

  // Probe with every line of the input as a name, lowercased.
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t nl = input.find('\n', start);
    std::string name = ascii_lowercase(input.substr(start, nl == std::string_view::npos ? nl : nl - start));
    bool fast = set->matches(name);
    bool plain = set->exact_names().contains(name) || set->any_pattern_matches(name);
    for (const auto& s : set->suffixes()) plain = plain || geosite_suffix_matches(name, s);
    if (fast != plain) __builtin_trap();
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return 0;
}
