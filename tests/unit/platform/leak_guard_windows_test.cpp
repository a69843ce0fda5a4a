// The Windows leak guard against a recording filtering platform: the exact
// filters it is given (read back from the real structures), what they decide
// for a table of connections under the engine's rule inside one sublayer
// (the matching filter of the highest weight wins), and what each failing
// call leaves behind. Wine has no working filtering platform, so nothing is
// applied to the system here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Asio first: it brings in winsock2.h before windows.h, as Windows needs.
#include <asio/ip/address.hpp>

#include "platform/leak_guard.hpp"
#include "platform/windows/leak_filters.hpp"
#include "platform/windows/leak_guard.hpp"
#include "platform/windows/wfp_keys.hpp"

namespace vorn::platform::windows_leak_guard {
namespace {

// The two LUIDs must differ, since a flow's interface is all that tells the adapter from the
// physical link below. Printed with %llx this one loses its leading zeros and reads 6000001234567
// in the expected filter lines.
constexpr UINT64 kAdapterLuid = 0x0006'0000'0123'4567ull;
constexpr UINT64 kPhysicalLuid = 0x0006'0000'0000'0009ull;
// Both IDs have the same length and differ in content, so a filter can tell the client from
// another program only by comparing the bytes.
const std::vector<UINT8> kOwnAppId = {'\\', 0, 'v', 0, 'c', 0};
const std::vector<UINT8> kOtherAppId = {'\\', 0, 'b', 0, 'r', 0};
constexpr DWORD kAlreadyExists = 0x80320009;  // FWP_E_ALREADY_EXISTS

// ---- The filters as the engine would read them ---------------------------

struct Condition {
  // Which members hold a value depends on `type`; the rest keep their zeros. Matching therefore
  // has to look at the field, and for addresses at the type too, before it reads a value.
  GUID field{};
  FWP_MATCH_TYPE match{};
  FWP_DATA_TYPE type{};
  UINT64 number = 0;         // UINT8/16/32/64
  std::vector<UINT8> bytes;  // an application ID, or an IPv6 network
  UINT32 v4_address = 0, v4_mask = 0;
  unsigned v6_prefix = 0;
};

struct Filter {
  // An owned copy with no pointer into the guard's structures, so it can still be read after the
  // guard and its filter set are gone.
  std::wstring name;
  GUID layer{};
  GUID sublayer{};
  FWP_ACTION_TYPE action{};
  UINT32 flags = 0;
  FWP_DATA_TYPE weight_type{};
  UINT8 weight = 0;
  std::vector<Condition> conditions;
};

// Copies out of the real structures, through the union member each type
// tag names; a tag the guard never uses fails the test.
Filter read_back(const FWPM_FILTER0& f) {
  Filter out;
  out.name = f.displayData.name != nullptr ? f.displayData.name : L"";
  out.layer = f.layerKey;
  out.sublayer = f.subLayerKey;
  out.action = f.action.type;
  out.flags = f.flags;
  out.weight_type = f.weight.type;
  // The byte is read whatever the tag says; the tag is kept beside it so that describe() can mark
  // a weight that is not an FWP_UINT8 with a question mark.
  out.weight = f.weight.uint8;
  for (UINT32 i = 0; i < f.numFilterConditions; ++i) {
    const FWPM_FILTER_CONDITION0& c = f.filterCondition[i];
    Condition r;
    r.field = c.fieldKey;
    r.match = c.matchType;
    r.type = c.conditionValue.type;
    switch (c.conditionValue.type) {
      case FWP_UINT8: r.number = c.conditionValue.uint8; break;
      case FWP_UINT16: r.number = c.conditionValue.uint16; break;
      case FWP_UINT32: r.number = c.conditionValue.uint32; break;
      // A 64-bit value sits behind a pointer in the platform's value union, while the smaller
      // integers are stored in place. Following it here copies the number while its storage is
      // still alive.
      case FWP_UINT64: r.number = *c.conditionValue.uint64; break;
      case FWP_BYTE_BLOB_TYPE:
        r.bytes.assign(c.conditionValue.byteBlob->data,
                       c.conditionValue.byteBlob->data + c.conditionValue.byteBlob->size);
        break;
      case FWP_V4_ADDR_MASK:
        r.v4_address = c.conditionValue.v4AddrMask->addr;
        r.v4_mask = c.conditionValue.v4AddrMask->mask;
        break;
      case FWP_V6_ADDR_MASK:
        // An IPv6 network is a fixed array of 16 bytes and a prefix length. describe() and
        // matches() count on all 16 bytes being there.
        r.bytes.assign(c.conditionValue.v6AddrMask->addr, c.conditionValue.v6AddrMask->addr + 16);
        r.v6_prefix = c.conditionValue.v6AddrMask->prefixLength;
        break;
      default: ADD_FAILURE() << "condition of type " << c.conditionValue.type;
    }
    out.conditions.push_back(std::move(r));
  }
  return out;
}

std::string layer_name(const GUID& g) {
  // A layer outside these four becomes "?layer", which equals no flow's layer and no expected
  // text, so a filter put in the wrong place shows up as a mismatch.
  if (IsEqualGUID(g, wfp::kLayerConnectV4)) return "connect4";
  if (IsEqualGUID(g, wfp::kLayerConnectV6)) return "connect6";
  if (IsEqualGUID(g, wfp::kLayerRecvAcceptV4)) return "accept4";
  if (IsEqualGUID(g, wfp::kLayerRecvAcceptV6)) return "accept6";
  return "?layer";
}

std::string hex(const std::vector<UINT8>& bytes) {
  std::string out;
  // Two digits and the terminator. The zero padding keeps each byte two characters wide, so
  // kOwnAppId reads 5c0076006300 and not a shorter, ambiguous string.
  char b[3];
  for (UINT8 x : bytes) {
    std::snprintf(b, sizeof b, "%02x", x);
    out += b;
  }
  return out;
}

std::string describe(const Condition& c) {
  // Turns one condition into name, operator and value. An unexpected match type or data type gives
  // "?=" in place of "=", which breaks the comparison with the expected line. The name before the
  // first '=', '&' or '?' is also the key by which matches() groups conditions, so a change of
  // punctuation here changes the matching there.
  const bool equal = c.match == FWP_MATCH_EQUAL;
  auto n = [&](const char* name, FWP_DATA_TYPE type) {
    return std::string(name) + (equal && c.type == type ? "=" : "?=") + std::to_string(c.number);
  };
  if (IsEqualGUID(c.field, wfp::kConditionAppId)) {
    return std::string("app") + (equal && c.type == FWP_BYTE_BLOB_TYPE ? "=" : "?=") + hex(c.bytes);
  }
  if (IsEqualGUID(c.field, wfp::kConditionFlags)) {
    // Flags are compared by "all these bits set" and not by equality, hence an operator of their
    // own: the loopback condition reads "flags&=1".
    return std::string("flags") + (c.match == FWP_MATCH_FLAGS_ALL_SET && c.type == FWP_UINT32 ? "&=" : "?=") +
           std::to_string(c.number);
  }
  if (IsEqualGUID(c.field, wfp::kConditionLocalInterface)) {
    char b[32];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(c.number));
    return std::string("interface") + (equal && c.type == FWP_UINT64 ? "=" : "?=") + b;
  }
  if (IsEqualGUID(c.field, wfp::kConditionProtocol)) return n("protocol", FWP_UINT8);
  if (IsEqualGUID(c.field, wfp::kConditionLocalPort)) return n("local_port", FWP_UINT16);
  if (IsEqualGUID(c.field, wfp::kConditionRemotePort)) return n("remote_port", FWP_UINT16);
  if (IsEqualGUID(c.field, wfp::kConditionRemoteAddress) && equal && c.type == FWP_V4_ADDR_MASK) {
    char b[48];
    std::snprintf(b, sizeof b, "remote=%08lx/%08lx", static_cast<unsigned long>(c.v4_address),
                  static_cast<unsigned long>(c.v4_mask));
    return b;
  }
  if (IsEqualGUID(c.field, wfp::kConditionRemoteAddress) && equal && c.type == FWP_V6_ADDR_MASK) {
    asio::ip::address_v6::bytes_type b{};
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin());
    return "remote=" + asio::ip::address_v6(b).to_string() + "/" + std::to_string(c.v6_prefix);
  }
  return "?condition";
}

std::string describe(const Filter& f) {
  // One line per filter: layer, action, weight, conditions in the order they were given, such as
  // "connect4 block! 12 remote_port=53 protocol=17 protocol=6". Anything out of the ordinary adds
  // a word with a question mark, so comparing whole lines also checks the parts that are normally
  // left unprinted.
  std::string out = layer_name(f.layer) + " ";
  out += f.action == FWP_ACTION_PERMIT ? "permit" : f.action == FWP_ACTION_BLOCK ? "block" : "?action";
  // A final decision, which no later sublayer can undo.
  if (f.flags == wfp::kFilterClearActionRight) out += "!";
  else if (f.flags != 0) out += "?flags";
  // to_string promotes the UINT8 to int, so the weight comes out in digits and not as a character.
  out += " " + std::to_string(f.weight) + (f.weight_type == FWP_UINT8 ? "" : "?");
  for (const auto& c : f.conditions) out += " " + describe(c);
  if (!IsEqualGUID(f.sublayer, kSublayerKey)) out += " ?sublayer";
  return out;
}

// ---- The recording platform -------------------------------------------------

class RecordingWfp final : public WfpOperations {
 public:
  // Names in the order of arrival, failed calls included. A call made with a handle other than the
  // one open_engine gave out is recorded with a trailing question mark and so matches no expected
  // sequence.
  std::vector<std::string> calls;
  // Filters taken in, in order. One refused by its number appears in `calls` but not here.
  std::vector<Filter> filters;
  // Plain copies of the structures: any pointer inside still belongs to the caller, so after the
  // call the tests read just the flags, the key and the weight.
  std::optional<FWPM_SESSION0> session;
  std::optional<FWPM_SUBLAYER0> sublayer;
  std::wstring alias_asked;
  // A call's name, and for "filter" which one (1-based), mapped to the
  // error it answers.
  std::map<std::string, DWORD> failures;

  DWORD open_engine(const FWPM_SESSION0& s, HANDLE& engine) override {
    session = s;
    // The handle is written on success alone. A guard that went on after a failed open would pass
    // some other handle, and its next call would be recorded with the question mark.
    if (DWORD e = step("open"); e != NO_ERROR) return e;
    engine = kEngine;
    return NO_ERROR;
  }
  DWORD close_engine(HANDLE engine) override { return step(engine == kEngine ? "close" : "close?"); }
  DWORD begin(HANDLE engine) override { return step(engine == kEngine ? "begin" : "begin?"); }
  DWORD commit(HANDLE engine) override { return step(engine == kEngine ? "commit" : "commit?"); }
  DWORD abort(HANDLE engine) override { return step(engine == kEngine ? "abort" : "abort?"); }
  DWORD add_sublayer(HANDLE engine, const FWPM_SUBLAYER0& s) override {
    sublayer = s;
    return step(engine == kEngine ? "sublayer" : "sublayer?");
  }
  DWORD add_filter(HANDLE engine, const FWPM_FILTER0& f) override {
    const std::string name = engine == kEngine ? "filter" : "filter?";
    // The number of the filter being added is one more than the number already kept, so "filter5"
    // strikes when four are stored. The call is still logged as plain "filter", which lets
    // engine_calls() fold it into the run before it.
    if (auto it = failures.find(name + std::to_string(filters.size() + 1)); it != failures.end()) {
      calls.push_back(name);
      return it->second;
    }
    // Copied during the call, because the structure and what it points to belong to the caller and
    // may be gone once the call returns.
    filters.push_back(read_back(f));
    return step(name);
  }
  DWORD own_app_id(std::vector<UINT8>& id) override {
    if (DWORD e = step("app_id"); e != NO_ERROR) return e;
    id = kOwnAppId;
    return NO_ERROR;
  }
  DWORD alias_to_luid(const std::wstring& alias, UINT64& luid) override {
    alias_asked = alias;
    if (DWORD e = step("luid"); e != NO_ERROR) return e;
    luid = kAdapterLuid;
    return NO_ERROR;
  }

  // The calls that change the engine, without the look-ups.
  std::vector<std::string> engine_calls() const {
    // Folds a run of "filter" entries into one, so the expected sequences do not depend on how
    // many filters a request needs: open, begin, sublayer, ten filters and commit come out as five
    // entries. The emptiness test comes first because back() on an empty vector is undefined.
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c != "app_id" && c != "luid" && (out.empty() || c != "filter" || out.back() != "filter")) out.push_back(c);
    }
    return out;
  }

 private:
  // Compared and never dereferenced; it need only differ from null and from an unset handle. A
  // cast from integer to pointer is no constant expression, so this is const and not constexpr.
  inline static const HANDLE kEngine = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5eed));

  DWORD step(const std::string& name) {
    // Recorded before the failure is looked up, so the call that fails is the last one of its kind
    // in the list.
    calls.push_back(name);
    auto it = failures.find(name);
    return it == failures.end() ? NO_ERROR : it->second;
  }
};

std::vector<asio::ip::address> addresses(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  // make_address throws on text it cannot parse, so a mistyped address ends the test instead of
  // dropping out of the request unnoticed.
  for (const char* t : texts) out.push_back(asio::ip::make_address(t));
  return out;
}

LeakGuardRequest dns_request() {
  LeakGuardRequest r;
  r.adapter_name = "vorn";
  // The LUID is given here; tests that need the look-up by name set it back to 0.
  r.adapter_luid = kAdapterLuid;
  r.dns_servers = addresses({"127.0.0.1", "10.7.0.53"});
  r.upstreams = addresses({"203.0.113.7"});
  return r;
}

LeakGuardRequest kill_switch_request(bool allow_lan) {
  LeakGuardRequest r = dns_request();
  r.upstreams = addresses({"203.0.113.7", "::ffff:198.51.100.9", "2001:db8::77"});
  r.block_untunneled = true;
  r.allow_lan = allow_lan;
  return r;
}

std::vector<Filter> filters_for(const LeakGuardRequest& request) {
  // Declared before the guard and so destroyed after it: the guard's closing call still finds a
  // live platform. The result is copied out before either goes.
  RecordingWfp wfp;
  auto guard = open_leak_guard(request, wfp);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in a
  // function that returns one. After a failure the caller gets whatever filters were recorded.
  EXPECT_TRUE(guard) << (guard ? "" : guard.error().text);
  return wfp.filters;
}

// ---- What the filters decide, by the engine's rule inside one sublayer ----

struct Flow {
  // The tables below fill this by position: layer, remote, protocol, local port, remote port. A
  // member put between them would shift every row. The defaults describe another program's traffic
  // on the physical link, so a row is permitted for its address or port unless own(),
  // via_adapter() or looped() changes it.
  std::string layer;  // connect4, accept6, ...
  std::string remote;
  UINT8 protocol = 17;
  UINT16 local_port = 50000;
  UINT16 remote_port = 0;
  UINT64 local_interface = kPhysicalLuid;
  bool loopback = false;
  std::vector<UINT8> app = kOtherAppId;
};

bool matches(const Condition& c, const Flow& flow) {
  // Goes by field and value. Whether the match type and the data type are right is not judged here
  // but shown by describe().
  if (IsEqualGUID(c.field, wfp::kConditionAppId)) return c.bytes == flow.app;
  if (IsEqualGUID(c.field, wfp::kConditionFlags)) {
    const UINT64 flags = flow.loopback ? FWP_CONDITION_FLAG_IS_LOOPBACK : 0;
    // All the bits asked for must be set, as with the engine's FLAGS_ALL_SET; other bits in the
    // flow would do no harm.
    return (flags & c.number) == c.number;
  }
  if (IsEqualGUID(c.field, wfp::kConditionLocalInterface)) return c.number == flow.local_interface;
  if (IsEqualGUID(c.field, wfp::kConditionProtocol)) return c.number == flow.protocol;
  if (IsEqualGUID(c.field, wfp::kConditionLocalPort)) return c.number == flow.local_port;
  if (IsEqualGUID(c.field, wfp::kConditionRemotePort)) return c.number == flow.remote_port;
  if (IsEqualGUID(c.field, wfp::kConditionRemoteAddress)) {
    const asio::ip::address remote = asio::ip::make_address(flow.remote);
    if (c.type == FWP_V4_ADDR_MASK) return remote.is_v4() && (remote.to_v4().to_uint() & c.v4_mask) == c.v4_address;
    if (!remote.is_v6()) return false;
    const auto bytes = remote.to_v6().to_bytes();
    // Compares the leading bits one at a time, from the highest bit of each byte. With a prefix of
    // 10, bit 9 is byte 1 under the mask 0x40, and the rest of that byte is ignored. A prefix of 0
    // compares nothing and matches any IPv6 address.
    for (unsigned bit = 0; bit < c.v6_prefix; ++bit) {
      const UINT8 m = static_cast<UINT8>(0x80 >> (bit % 8));
      if ((bytes[bit / 8] & m) != (c.bytes[bit / 8] & m)) return false;
    }
    return true;
  }
  ADD_FAILURE() << "unknown field";
  return false;
}

// Conditions on one field match when any does; all fields must match.
bool matches(const Filter& f, const Flow& flow) {
  // A filter is asked only about flows in its own layer, so IPv4 and IPv6, and outgoing and
  // accepted connections, never mix.
  if (layer_name(f.layer) != flow.layer) return false;
  std::map<std::string, bool> fields;
  for (const auto& c : f.conditions) {
    // The field's name is the start of its description: "protocol=17" and "protocol=6" share the
    // key "protocol", so a TCP flow passes on the second although the first failed. A new key
    // starts out false, and one match is enough to keep it true.
    const std::string field = describe(c).substr(0, describe(c).find_first_of("=&?"));
    fields[field] = fields[field] || matches(c, flow);
  }
  // With no conditions the map is empty and all_of is true, so such a filter matches everything in
  // its layer; a catch-all block takes that form.
  return std::all_of(fields.begin(), fields.end(), [](const auto& kv) { return kv.second; });
}

// "permit", "block", or "none" where no filter of ours matches (the other
// sublayers and the system decide). Two filters of the top weight that
// disagree would leave the outcome to the engine's ordering: a fault.
std::string decide(const std::vector<Filter>& filters, const Flow& flow) {
  std::set<FWP_ACTION_TYPE> top;
  // Below any real weight, so a filter of weight 0 can still win.
  int top_weight = -1;
  for (const auto& f : filters) {
    // Lighter filters are passed over, a heavier one clears what was collected, and one of equal
    // weight joins it. The client's own lookup matches both the permit of weight 15 and the block
    // of weight 12, and is permitted.
    if (!matches(f, flow) || f.weight < top_weight) continue;
    if (f.weight > top_weight) top.clear();
    top_weight = f.weight;
    top.insert(f.action);
  }
  if (top.empty()) return "none";
  // No table expects this word, so a tie between permit and block fails the row wherever it
  // occurs.
  if (top.size() > 1) return "ambiguous";
  return *top.begin() == FWP_ACTION_PERMIT ? "permit" : "block";
}

struct Case {
  const char* what;
  Flow flow;
  const char* expected;
};

void expect_decisions(const std::vector<Filter>& filters, const std::vector<Case>& cases) {
  // Non-fatal, so one wrong row does not hide the rows after it; the row's text says which it was.
  for (const auto& c : cases) EXPECT_EQ(decide(filters, c.flow), c.expected) << c.what;
}

Flow own(Flow f) {
  // This helper and the two after it change one property of a copy, so a base flow can be used
  // again for the same traffic under other circumstances.
  f.app = kOwnAppId;
  return f;
}
Flow via_adapter(Flow f) {
  f.local_interface = kAdapterLuid;
  return f;
}
Flow looped(Flow f) {
  f.loopback = true;
  return f;
}

// ---- The filter set ---------------------------------------------------------

TEST(LeakFilters, DnsOnlyGoesToTheResolverInADynamicSession) {
  LeakGuardRequest request = dns_request();
  // One server of each family, so that each layer should get a permit for its own server and none
  // for the other's.
  request.dns_servers = addresses({"127.0.0.1", "fd00::53"});
  RecordingWfp wfp;
  {
    auto guard = open_leak_guard(request, wfp);
    ASSERT_TRUE(guard) << guard.error().text;
    EXPECT_EQ(wfp.engine_calls(), (std::vector<std::string>{"open", "begin", "sublayer", "filter", "commit"}));
  }
  // Dropping the guard closes the session, which takes the filters with it.
  EXPECT_EQ(wfp.engine_calls(), (std::vector<std::string>{"open", "begin", "sublayer", "filter", "commit", "close"}));

  ASSERT_TRUE(wfp.session);
  // Objects added in a dynamic session are removed by the engine when the session ends, even if
  // the process dies without closing it.
  EXPECT_EQ(wfp.session->flags, wfp::kSessionDynamic);
  ASSERT_TRUE(wfp.sublayer);
  EXPECT_TRUE(IsEqualGUID(wfp.sublayer->subLayerKey, kSublayerKey));
  // The largest weight a 16-bit field can hold, which puts the sublayer ahead of lighter ones.
  EXPECT_EQ(wfp.sublayer->weight, 0xFFFF);
  EXPECT_EQ(wfp.sublayer->flags, 0) << "never persistent";

  const std::string app = hex(kOwnAppId);
  std::vector<std::string> table;
  for (const auto& f : wfp.filters) {
    table.push_back(describe(f));
    // The platform refuses a filter without a display name, so an empty one would fail only on a
    // real system.
    EXPECT_FALSE(f.name.empty());
  }
  // Weights carry the policy: the client itself (15), loopback (14), then the named resolver or
  // the adapter (13), all above the block of port 53 (12). Both protocols stand in one filter
  // because conditions on the same field are alternatives. The order counts, since whole vectors
  // are compared.
  EXPECT_EQ(table, (std::vector<std::string>{
                       "connect4 permit 15 app=" + app,
                       "connect4 permit 14 flags&=1",
                       "connect4 permit 13 remote_port=53 protocol=17 protocol=6 remote=7f000001/ffffffff",
                       "connect4 permit 13 remote_port=53 protocol=17 protocol=6 interface=6000001234567",
                       "connect4 block! 12 remote_port=53 protocol=17 protocol=6",
                       "connect6 permit 15 app=" + app,
                       "connect6 permit 14 flags&=1",
                       "connect6 permit 13 remote_port=53 protocol=17 protocol=6 remote=fd00::53/128",
                       "connect6 permit 13 remote_port=53 protocol=17 protocol=6 interface=6000001234567",
                       "connect6 block! 12 remote_port=53 protocol=17 protocol=6",
                   }));
}

TEST(LeakFilters, LookupsReachOnlyTheResolverLoopbackAndTheClientItself) {
  const auto filters = filters_for(dns_request());  // servers 127.0.0.1 and 10.7.0.53, no IPv6 one
  const Flow to_router{"connect4", "192.168.1.1", 17, 50000, 53};
  const Flow to_public_v6{"connect6", "2001:4860:4860::8888", 17, 50000, 53};
  expect_decisions(filters,
                   {
                       {"UDP to the LAN's resolver", to_router, "block"},
                       {"TCP to the LAN's resolver", {"connect4", "192.168.1.1", 6, 50000, 53}, "block"},
                       {"any resolver through the adapter, which answers it", via_adapter(to_router), "permit"},
                       {"IPv6 to a public resolver", to_public_v6, "block"},
                       {"IPv6 with no IPv6 resolver named", {"connect6", "fd00::53", 17, 50000, 53}, "block"},
                       {"to the adapter's resolver", {"connect4", "10.7.0.53", 17, 50000, 53}, "permit"},
                       {"to the resolver on loopback", looped({"connect4", "127.0.0.1", 17, 50000, 53}), "permit"},
                       {"IPv6 loopback", looped({"connect6", "::1", 6, 50000, 53}), "permit"},
                       {"the client's own upstream query", own(to_router), "permit"},
                       {"the client's own IPv6 query", own(to_public_v6), "permit"},
                       {"what is not a lookup", {"connect4", "192.168.1.1", 6, 50000, 443}, "none"},
                       {"ICMP whose code is 53", {"connect4", "192.168.1.1", 1, 0, 53}, "none"},
                       {"an inbound datagram", {"accept4", "192.168.1.1", 17, 53, 50000}, "none"},
                   });
}

TEST(LeakFilters, TheKillSwitchLetsOutOnlyTheAdapterTheTunnelAndTheClient) {
  const auto filters = filters_for(kill_switch_request(false));
  // Collected as a set, so a filter in an unknown layer would add "?layer" and fail the comparison
  // just as a missing layer would.
  std::set<std::string> layers;
  for (const auto& f : filters) layers.insert(layer_name(f.layer));
  EXPECT_EQ(layers, (std::set<std::string>{"accept4", "accept6", "connect4", "connect6"}));
  // Every block is final, every permit leaves the later sublayers (the
  // system firewall) their say.
  for (const auto& f : filters) {
    EXPECT_EQ(f.flags, f.action == FWP_ACTION_BLOCK ? wfp::kFilterClearActionRight : 0u) << describe(f);
  }

  const Flow web{"connect4", "93.184.216.34", 6, 50000, 443};
  const Flow printer{"connect4", "192.168.1.20", 6, 50000, 631};
  // The tunnel servers are reached here by another program, so the permit goes by address and not
  // by application. In the accept rows the local port is the one being listened on and the remote
  // one is the caller's.
  expect_decisions(filters,
                   {
                       {"a program on the physical link", web, "block"},
                       {"the same through the adapter", via_adapter(web), "permit"},
                       {"the client's direct egress", own(web), "permit"},
                       {"a program to a tunnel server", {"connect4", "203.0.113.7", 6, 50000, 443}, "permit"},
                       {"a v4-mapped tunnel server", {"connect4", "198.51.100.9", 6, 50000, 443}, "permit"},
                       {"an IPv6 tunnel server", {"connect6", "2001:db8::77", 6, 50000, 443}, "permit"},
                       {"the printer", printer, "block"},
                       {"the router's resolver", {"connect4", "192.168.1.1", 17, 50000, 53}, "block"},
                       {"a lookup through the adapter, answered by the client",
                        via_adapter({"connect4", "8.8.8.8", 17, 50000, 53}), "permit"},
                       {"loopback", looped({"connect4", "127.0.0.1", 6, 50000, 8080}), "permit"},
                       {"DHCP", {"connect4", "255.255.255.255", 17, 68, 67}, "permit"},
                       {"DHCPv6", {"connect6", "ff02::1:2", 17, 546, 547}, "permit"},
                       {"IPv6 on the physical link", {"connect6", "2001:db8::1", 6, 50000, 443}, "block"},
                       {"a connection accepted from the LAN", {"accept4", "192.168.1.20", 6, 3074, 50000}, "block"},
                       {"an IPv6 connection accepted", {"accept6", "2001:db8::1", 6, 3074, 50000}, "block"},
                       {"accepted through the adapter", via_adapter({"accept4", "10.7.0.9", 6, 3074, 50000}), "permit"},
                       {"accepted by the client", own({"accept4", "192.168.1.20", 6, 1080, 50000}), "permit"},
                   });
}

TEST(LeakFilters, AllowLanKeepsTheLocalNetworkButNotItsResolver) {
  const auto filters = filters_for(kill_switch_request(true));
  // TCP to a port other than 53, so the lookup block stays out of these rows and the address alone
  // decides.
  auto to = [](const char* layer, const char* address) { return Flow{layer, address, 6, 50000, 631}; };
  expect_decisions(filters, {
                                {"10/8", to("connect4", "10.1.2.3"), "permit"},
                                {"172.16/12", to("connect4", "172.31.255.254"), "permit"},
                                {"just past 172.16/12", to("connect4", "172.32.0.1"), "block"},
                                {"192.168/16", to("connect4", "192.168.1.20"), "permit"},
                                {"link-local", to("connect4", "169.254.10.1"), "permit"},
                                {"multicast", to("connect4", "224.0.0.251"), "permit"},
                                {"broadcast", to("connect4", "255.255.255.255"), "permit"},
                                {"public", to("connect4", "93.184.216.34"), "block"},
                                {"the router's resolver", {"connect4", "192.168.1.1", 17, 50000, 53}, "block"},
                                {"IPv6 link-local", to("connect6", "fe80::1"), "permit"},
                                {"IPv6 unique local", to("connect6", "fd12:3456::1"), "permit"},
                                {"IPv6 multicast", to("connect6", "ff02::fb"), "permit"},
                                {"IPv6 public", to("connect6", "2001:db8::1"), "block"},
                                {"accepted from the LAN", to("accept4", "192.168.1.20"), "permit"},
                                {"accepted from outside", to("accept4", "93.184.216.34"), "block"},
                            });
  // Without a named resolver, the kill switch alone: lookups are left to
  // its permits (the adapter, the local network).
  LeakGuardRequest request = kill_switch_request(true);
  request.dns_servers.clear();
  expect_decisions(filters_for(request),
                   {
                       {"the router's resolver", {"connect4", "192.168.1.1", 17, 50000, 53}, "permit"},
                       {"a public resolver", {"connect4", "8.8.8.8", 17, 50000, 53}, "block"},
                   });
}

TEST(LeakFilters, TheNetworksAreInTheEnginesHostOrder) {
  LeakGuardRequest request = kill_switch_request(true);
  std::vector<std::string> lan;
  for (const auto& f : filters_for(request)) {
    // Found by its display name, so renaming the filter in the guard leaves the list empty and
    // fails the comparison below. IPv4's connect layer alone is read, to get each network once.
    if (layer_name(f.layer) == "connect4" && f.name == L"vorn-client: permit the local network") {
      for (const auto& c : f.conditions) lan.push_back(describe(c));
    }
  }
  EXPECT_EQ(lan, (std::vector<std::string>{"remote=0a000000/ff000000", "remote=ac100000/fff00000",
                                           "remote=c0a80000/ffff0000", "remote=a9fe0000/ffff0000",
                                           "remote=e0000000/f0000000", "remote=ffffffff/ffffffff"}));
}

TEST(LeakFilters, TheAdapterIsFoundByNameWhenItsLuidIsNotGiven) {
  LeakGuardRequest request = kill_switch_request(false);
  request.adapter_luid = 0;
  request.adapter_name = "vorn tün";
  RecordingWfp wfp;
  // The guard is a temporary that is gone by the next line; the copies kept in the recorder are
  // what the checks read.
  ASSERT_TRUE(open_leak_guard(request, wfp));
  EXPECT_EQ(wfp.alias_asked, L"vorn t\u00fcn");
  // The recorder's look-up is the only source of the LUID here, so this permit shows that the
  // answer reached the filters.
  EXPECT_EQ(decide(wfp.filters, via_adapter({"connect4", "93.184.216.34", 6, 50000, 443})), "permit");

  // Lookups through the adapter are let through by its LUID as well.
  RecordingWfp dns_only;
  request.block_untunneled = false;
  ASSERT_TRUE(open_leak_guard(request, dns_only));
  // The adapter has to be resolved even without the kill switch, because the lookup permit names
  // its interface, and asking once is enough.
  EXPECT_EQ(std::count(dns_only.calls.begin(), dns_only.calls.end(), "luid"), 1);
  EXPECT_EQ(decide(dns_only.filters, via_adapter({"connect4", "192.168.1.1", 17, 50000, 53})), "permit");
}

// ---- Failures ---------------------------------------------------------------

TEST(LeakGuard, EachFailureLeavesNothingAppliedAndSaysWhy) {
  struct FailureCase {
    // Used as the key in the recorder's failures; "filter1" and "filter5" pick one filter by its
    // number.
    const char* call;
    DWORD error;
    const char* text_start;
    std::vector<std::string> engine_calls;
  };
  // Each sequence undoes just what was reached. The look-ups come before the engine is opened, so
  // their failure leaves nothing to close; a failed open gives no handle; a failed begin leaves no
  // transaction to abort. From the sublayer on, a failed commit included, the transaction is
  // aborted before the engine is closed.
  const std::vector<FailureCase> cases = {
      {"app_id", ERROR_FILE_NOT_FOUND, "io: FwpmGetAppIdFromFileName0: ", {}},
      {"luid", ERROR_NOT_FOUND, "io: ConvertInterfaceAliasToLuid(vorn): ", {}},
      {"open", ERROR_ACCESS_DENIED, "io: FwpmEngineOpen0: ", {"open"}},
      {"begin", ERROR_NOT_ENOUGH_MEMORY, "io: FwpmTransactionBegin0: ", {"open", "begin", "close"}},
      {"sublayer", kAlreadyExists, "io: FwpmSubLayerAdd0: ", {"open", "begin", "sublayer", "abort", "close"}},
      {"filter1",
       ERROR_INVALID_PARAMETER,
       "io: FwpmFilterAdd0: ",
       {"open", "begin", "sublayer", "filter", "abort", "close"}},
      {"filter5", kAlreadyExists, "io: FwpmFilterAdd0: ", {"open", "begin", "sublayer", "filter", "abort", "close"}},
      {"commit",
       ERROR_NOT_ENOUGH_MEMORY,
       "io: FwpmTransactionCommit0: ",
       {"open", "begin", "sublayer", "filter", "commit", "abort", "close"}},
  };
  for (const auto& c : cases) {
    LeakGuardRequest request = kill_switch_request(false);
    // Without this the look-up by name would not be needed, and the "luid" case would have no call
    // to fail.
    request.adapter_luid = 0;
    RecordingWfp wfp;
    wfp.failures[c.call] = c.error;
    auto guard = open_leak_guard(request, wfp);
    ASSERT_FALSE(guard) << c.call;
    EXPECT_EQ(guard.error().kind, RouteErrorKind::Io) << c.call;
    // Searching backwards from position 0 can succeed only at the start, so this asks whether the
    // text begins with the expected words.
    EXPECT_EQ(guard.error().text.rfind(c.text_start, 0), 0u) << guard.error().text;
    EXPECT_EQ(wfp.engine_calls(), c.engine_calls) << c.call;
    if (std::string(c.call) == "filter5") {
      EXPECT_EQ(wfp.filters.size(), 4u) << "stops at the first failure";
    }
  }
}

TEST(LeakGuard, ErrorTextsCarryTheCodeAndTheRemedy) {
  // The filtering platform's codes are not ordinary system errors, so the text has to carry the
  // number in hex; a system code such as access denied has a message of its own and, in this case,
  // advice on what to do.
  const std::string exists = wfp_error("FwpmSubLayerAdd0", kAlreadyExists).text;
  EXPECT_NE(exists.find("(0x80320009)"), std::string::npos) << exists;
  EXPECT_EQ(exists.find("asio"), std::string::npos) << exists;
  const std::string denied = wfp_error("FwpmEngineOpen0", ERROR_ACCESS_DENIED).text;
  EXPECT_NE(denied.find("Run as administrator"), std::string::npos) << denied;
  EXPECT_EQ(denied.find("(0x"), std::string::npos) << "a system code has its text";
}

TEST(LeakGuard, NothingAskedOpensNothing) {
  LeakGuardRequest request = dns_request();
  // With no resolver named and the kill switch not asked for, the request has nothing to enforce.
  request.dns_servers.clear();
  RecordingWfp wfp;
  {
    auto guard = open_leak_guard(request, wfp);
    ASSERT_TRUE(guard);
    // The caller still gets an object to hold and drop, so it need not treat this case apart from
    // the others.
    EXPECT_NE(guard->get(), nullptr);
  }
  // Checked after the guard is gone and on the raw list, so neither a look-up nor a closing call
  // may have been made.
  EXPECT_TRUE(wfp.calls.empty());
  EXPECT_TRUE(wfp.filters.empty());
  EXPECT_TRUE(build_leak_filters(request, kOwnAppId, kAdapterLuid).filters().empty());
}

TEST(LeakGuard, TheSetStaysValidWhenMoved) {
  // The structures point into the set; a moved set must keep them pointing
  // at live storage, as the engine reads them after the builder returns.
  FilterSet moved = [] {
    FilterSet set = build_leak_filters(kill_switch_request(true), kOwnAppId, kAdapterLuid);
    return set;
  }();
  std::vector<Filter> filters;
  // Follows the pointers after the builder's local set has gone out of scope, which is when
  // storage left behind would show.
  for (const auto& f : moved.filters()) filters.push_back(read_back(f));
  EXPECT_EQ(filters.size(), filters_for(kill_switch_request(true)).size());
  // The application ID and, in the next check, the interface's 64-bit LUID are both values held
  // behind pointers, so each decision depends on data read through one.
  EXPECT_EQ(decide(filters, own({"connect4", "93.184.216.34", 6, 50000, 443})), "permit");
  EXPECT_EQ(decide(filters, via_adapter({"accept6", "2001:db8::1", 6, 50000, 443})), "permit");
}

}  // namespace
}  // namespace vorn::platform::windows_leak_guard
