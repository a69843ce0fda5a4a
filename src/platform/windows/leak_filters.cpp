// The leak guard's filters. Conditions on the same field match when any of
// them does, conditions on different fields when all do; a filter without
// conditions matches everything, so a permit is only built when it has the
// addresses it permits.
#include "platform/windows/leak_filters.hpp"

#include <array>
#include <initializer_list>
#include <utility>

namespace vorn::platform::windows_leak_guard {
namespace {

constexpr UINT8 kUdp = 17;
constexpr UINT8 kTcp = 6;
constexpr UINT16 kDhcpClientPort = 68;
constexpr UINT16 kDhcpServerPort = 67;
constexpr UINT16 kDhcpv6ClientPort = 546;
constexpr UINT16 kDhcpv6ServerPort = 547;

wchar_t* text(const wchar_t* literal) { return const_cast<wchar_t*>(literal); }

UINT32 ipv4_mask(unsigned prefix_length) {
  return prefix_length == 0 ? 0 : static_cast<UINT32>(0xFFFFFFFFull << (32 - prefix_length));
}

// A v4-mapped IPv6 address is the IPv4 one: the system classifies it so.
asio::ip::address plain(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

struct Family {
  bool v6;
  GUID connect;
  GUID accept;
};
constexpr Family kFamilies[] = {{false, wfp::kLayerConnectV4, wfp::kLayerRecvAcceptV4},
                                {true, wfp::kLayerConnectV6, wfp::kLayerRecvAcceptV6}};

}  // namespace

class FilterSetBuilder {
 public:
  explicit FilterSetBuilder(FilterSet& set) : set_(set) {}

  using Conditions = std::vector<FWPM_FILTER_CONDITION0>;

  void add(const GUID& layer, const wchar_t* name, FWP_ACTION_TYPE action, UINT8 weight, Conditions conditions) {
    auto& stored = set_.conditions_.emplace_back(std::move(conditions));
    FWPM_FILTER0 filter{};
    filter.displayData.name = text(name);
    filter.layerKey = layer;
    filter.subLayerKey = kSublayerKey;
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = weight;
    filter.numFilterConditions = static_cast<UINT32>(stored.size());
    filter.filterCondition = stored.empty() ? nullptr : stored.data();
    filter.action.type = action;
    // Our blocks are final: a later sublayer's permit (the system
    // firewall's rules for its DNS client, say) must not undo them. Our
    // permits leave the later sublayers their say.
    if (action == FWP_ACTION_BLOCK) filter.flags = wfp::kFilterClearActionRight;
    set_.filters_.push_back(filter);
  }

  FWPM_FILTER_CONDITION0 app_id(const std::vector<UINT8>& id) {
    auto& bytes = set_.bytes_.emplace_back(id);
    auto& blob = set_.blobs_.emplace_back(FWP_BYTE_BLOB{static_cast<UINT32>(bytes.size()), bytes.data()});
    FWPM_FILTER_CONDITION0 c = condition(wfp::kConditionAppId, FWP_MATCH_EQUAL, FWP_BYTE_BLOB_TYPE);
    c.conditionValue.byteBlob = &blob;
    return c;
  }

  static FWPM_FILTER_CONDITION0 loopback() {
    FWPM_FILTER_CONDITION0 c = condition(wfp::kConditionFlags, FWP_MATCH_FLAGS_ALL_SET, FWP_UINT32);
    c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
    return c;
  }

  FWPM_FILTER_CONDITION0 local_interface(UINT64 luid) {
    FWPM_FILTER_CONDITION0 c = condition(wfp::kConditionLocalInterface, FWP_MATCH_EQUAL, FWP_UINT64);
    c.conditionValue.uint64 = &set_.numbers_.emplace_back(luid);
    return c;
  }

  FWPM_FILTER_CONDITION0 remote_network(UINT32 address, unsigned prefix_length) {
    FWPM_FILTER_CONDITION0 c = condition(wfp::kConditionRemoteAddress, FWP_MATCH_EQUAL, FWP_V4_ADDR_MASK);
    const UINT32 mask = ipv4_mask(prefix_length);
    c.conditionValue.v4AddrMask = &set_.ipv4_networks_.emplace_back(FWP_V4_ADDR_AND_MASK{address & mask, mask});
    return c;
  }

  FWPM_FILTER_CONDITION0 remote_network(const UINT8 (&address)[16], unsigned prefix_length) {
    FWPM_FILTER_CONDITION0 c = condition(wfp::kConditionRemoteAddress, FWP_MATCH_EQUAL, FWP_V6_ADDR_MASK);
    auto& network = set_.ipv6_networks_.emplace_back();
    std::copy(std::begin(address), std::end(address), network.addr);
    network.prefixLength = static_cast<UINT8>(prefix_length);
    c.conditionValue.v6AddrMask = &network;
    return c;
  }

  // One condition per address of the family, each a host network.
  void remote_hosts(const std::vector<asio::ip::address>& addresses, bool v6, Conditions& out) {
    for (const auto& given : addresses) {
      const asio::ip::address address = plain(given);
      if (address.is_v6() != v6) continue;
      if (v6) {
        UINT8 bytes[16];
        const auto b = address.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), bytes);
        out.push_back(remote_network(bytes, 128));
      } else {
        out.push_back(remote_network(address.to_v4().to_uint(), 32));
      }
    }
  }

  static FWPM_FILTER_CONDITION0 protocol(UINT8 number) {
    FWPM_FILTER_CONDITION0 c = condition(wfp::kConditionProtocol, FWP_MATCH_EQUAL, FWP_UINT8);
    c.conditionValue.uint8 = number;
    return c;
  }

  static FWPM_FILTER_CONDITION0 port(const GUID& field, UINT16 number) {
    FWPM_FILTER_CONDITION0 c = condition(field, FWP_MATCH_EQUAL, FWP_UINT16);
    c.conditionValue.uint16 = number;
    return c;
  }

  // Remote port 53 over UDP or TCP (the remote port field of other
  // protocols holds something else, an ICMP code).
  static Conditions dns() { return {port(wfp::kConditionRemotePort, kDnsPort), protocol(kUdp), protocol(kTcp)}; }

 private:
  static FWPM_FILTER_CONDITION0 condition(const GUID& field, FWP_MATCH_TYPE match, FWP_DATA_TYPE type) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = field;
    c.matchType = match;
    c.conditionValue.type = type;
    return c;
  }

  FilterSet& set_;
};

FilterSet::FilterSet() : sublayer_{} {
  sublayer_.subLayerKey = kSublayerKey;
  sublayer_.displayData.name = text(L"vorn-client leak protection");
  sublayer_.displayData.description =
      text(L"TUN mode: name lookups only to the client's resolver, and the kill switch");
  sublayer_.weight = kSublayerWeight;
}

bool wants_filters(const LeakGuardRequest& request) { return !request.dns_servers.empty() || request.block_untunneled; }

FilterSet build_leak_filters(const LeakGuardRequest& request, const std::vector<UINT8>& app_id, UINT64 adapter_luid) {
  FilterSet set;
  if (!wants_filters(request)) return set;
  FilterSetBuilder b(set);
  using Conditions = FilterSetBuilder::Conditions;
  const bool dns = !request.dns_servers.empty();
  const bool kill_switch = request.block_untunneled;

  for (const Family& family : kFamilies) {
    // Lookups are sent; the kill switch also stops what comes in.
    std::vector<GUID> layers{family.connect};
    if (kill_switch) layers.push_back(family.accept);
    for (const GUID& layer : layers) {
      const bool connect = IsEqualGUID(layer, family.connect);
      // The client's own sockets (its resolver's upstream queries, its
      // direct DNS client, the tunnel, direct egress) and loopback.
      b.add(layer, L"vorn-client: permit the client's own traffic", FWP_ACTION_PERMIT, kWeightOwnProcess,
            {b.app_id(app_id)});
      b.add(layer, L"vorn-client: permit loopback", FWP_ACTION_PERMIT, kWeightLoopback, {FilterSetBuilder::loopback()});

      if (dns && connect) {
        Conditions resolver = FilterSetBuilder::dns();
        const std::size_t fixed = resolver.size();
        b.remote_hosts(request.dns_servers, family.v6, resolver);
        if (resolver.size() > fixed) {
          b.add(layer, L"vorn-client: permit DNS to the adapter's resolver", FWP_ACTION_PERMIT, kWeightResolver,
                std::move(resolver));
        }
        // Lookups the system routes into the adapter never reach the
        // physical network: the client answers them itself, whatever server
        // a program addressed.
        Conditions through_adapter = FilterSetBuilder::dns();
        through_adapter.push_back(b.local_interface(adapter_luid));
        b.add(layer, L"vorn-client: permit DNS through the adapter", FWP_ACTION_PERMIT, kWeightResolver,
              std::move(through_adapter));
        b.add(layer, L"vorn-client: block DNS to anyone else", FWP_ACTION_BLOCK, kWeightDnsBlock,
              FilterSetBuilder::dns());
      }

      if (!kill_switch) continue;
      b.add(layer, L"vorn-client: permit the adapter", FWP_ACTION_PERMIT, kWeightKillSwitchPermit,
            {b.local_interface(adapter_luid)});
      Conditions servers;
      b.remote_hosts(request.upstreams, family.v6, servers);
      if (!servers.empty()) {
        b.add(layer, L"vorn-client: permit the tunnel servers", FWP_ACTION_PERMIT, kWeightKillSwitchPermit,
              std::move(servers));
      }
      // The physical link keeps its address: the system's DHCP client
      // renews the lease.
      const UINT16 client_port = family.v6 ? kDhcpv6ClientPort : kDhcpClientPort;
      const UINT16 server_port = family.v6 ? kDhcpv6ServerPort : kDhcpServerPort;
      b.add(layer, L"vorn-client: permit DHCP", FWP_ACTION_PERMIT, kWeightKillSwitchPermit,
            {FilterSetBuilder::protocol(kUdp), FilterSetBuilder::port(wfp::kConditionLocalPort, client_port),
             FilterSetBuilder::port(wfp::kConditionRemotePort, server_port)});
      if (request.allow_lan) {
        Conditions local;
        if (family.v6) {
          for (const auto& n : kLocalIpv6Networks) local.push_back(b.remote_network(n.address, n.prefix_length));
        } else {
          for (const auto& n : kLocalIpv4Networks) local.push_back(b.remote_network(n.address, n.prefix_length));
        }
        b.add(layer, L"vorn-client: permit the local network", FWP_ACTION_PERMIT, kWeightKillSwitchPermit,
              std::move(local));
      }
      b.add(layer, L"vorn-client: block what bypasses the adapter", FWP_ACTION_BLOCK, kWeightKillSwitchBlock, {});
    }
  }
  return set;
}

FWPM_SESSION0 leak_guard_session() {
  FWPM_SESSION0 session{};
  session.displayData.name = text(L"vorn-client");
  session.displayData.description = text(L"TUN mode's leak protection");
  session.flags = wfp::kSessionDynamic;
  return session;
}

}  // namespace vorn::platform::windows_leak_guard
