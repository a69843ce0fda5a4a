#include "client/route/process_resolver.hpp"

#include <cstring>
#include <exception>
#include <utility>

#include "base/ascii.hpp"
#include "platform/socket_owner.hpp"

namespace vorn::client {
namespace {

class SystemSocketOwners final : public SocketOwnerSource {
 public:
  std::optional<std::uint32_t> socket_owner_pid(const asio::ip::address& local, std::uint16_t port,
                                                const std::optional<SocketEnd>& remote) override {
    if (remote) return platform::socket_owner_pid(local, port, remote->address, remote->port);
    return platform::socket_owner_pid(local, port);
  }
  std::optional<std::string> process_executable_name(std::uint32_t pid) override {
    return platform::process_executable_name(pid);
  }
};

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

}  // namespace

SocketOwnerSource& system_socket_owners() {
  static SystemSocketOwners owners;
  return owners;
}

std::size_t CachedProcessResolver::SocketAddressHash::operator()(const base::SocketAddress& a) const {
  std::uint64_t h = a.port;
  if (a.ip.is_v4()) return static_cast<std::size_t>(mix(h ^ (std::uint64_t{a.ip.to_v4().to_uint()} << 16)));
  const auto v6 = a.ip.to_v6();
  const auto bytes = v6.to_bytes();
  std::uint64_t high, low;
  std::memcpy(&high, bytes.data(), sizeof high);
  std::memcpy(&low, bytes.data() + sizeof high, sizeof low);
  return static_cast<std::size_t>(mix(mix(high ^ h) ^ low ^ (std::uint64_t{v6.scope_id()} << 32)));
}

std::optional<ProcessOwner> CachedProcessResolver::lookup(const asio::ip::address& local, std::uint16_t port,
                                                          const std::optional<SocketEnd>& remote) {
  const base::SocketAddress key{local, port};
  {
    const auto now = clock_.now();
    std::lock_guard lock(flows_mu_);
    if (auto it = flows_.find(key); it != flows_.end() && now < it->second.expires) return it->second.answer;
  }
  auto answer = query(local, port, remote);
  const auto now = clock_.now();
  const auto expires = now + (answer ? kFoundLifetime : kAbsentLifetime);
  std::lock_guard lock(flows_mu_);
  if (flows_.size() > kFlowPurgeThreshold)
    std::erase_if(flows_, [now](const auto& entry) { return entry.second.expires <= now; });
  flows_.insert_or_assign(key, FlowEntry{answer, expires});
  return answer;
}

std::size_t CachedProcessResolver::flow_cache_size() const {
  std::lock_guard lock(flows_mu_);
  return flows_.size();
}

std::size_t CachedProcessResolver::name_cache_size() const {
  std::lock_guard lock(names_mu_);
  return names_.size();
}

std::optional<ProcessOwner> CachedProcessResolver::query(const asio::ip::address& local, std::uint16_t port,
                                                         const std::optional<SocketEnd>& remote) {
  std::optional<std::uint32_t> pid;
  try {
    pid = source_.socket_owner_pid(local, port, remote);
  } catch (const std::exception&) {
    return std::nullopt;  // as a table that cannot be read
  }
  if (!pid) return std::nullopt;
  auto name = process_name(*pid);
  if (!name) return std::nullopt;
  return ProcessOwner{std::move(*name), *pid};
}

std::optional<std::string> CachedProcessResolver::process_name(std::uint32_t pid) {
  {
    const auto now = clock_.now();
    std::lock_guard lock(names_mu_);
    if (auto it = names_.find(pid); it != names_.end() && now < it->second.expires) return it->second.name;
  }
  std::optional<std::string> name;
  try {
    name = source_.process_executable_name(pid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A process that has exited is not remembered: its flows keep their own
  // short negative answer.
  if (!name || name->empty()) return std::nullopt;
  for (char& c : *name) c = base::ascii_lower(c);
  const auto now = clock_.now();
  std::lock_guard lock(names_mu_);
  // Without it every process that ever owned a flow would stay for the life
  // of the client.
  if (names_.size() > kNamePurgeThreshold)
    std::erase_if(names_, [now](const auto& entry) { return entry.second.expires <= now; });
  names_.insert_or_assign(pid, NameEntry{*name, now + kProcessNameLifetime});
  return name;
}

}  // namespace vorn::client
