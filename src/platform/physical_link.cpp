// The link in use, shared by every thread that opens a direct socket.
#include "platform/physical_link.hpp"

#include <memory>
#include <mutex>

namespace vorn::platform {
namespace {

std::mutex link_mutex;
std::shared_ptr<const PhysicalLink> current_link;

}  // namespace

void use_physical_link(std::optional<PhysicalLink> link) {
  std::lock_guard lock(link_mutex);
  current_link = link ? std::make_shared<const PhysicalLink>(std::move(*link)) : nullptr;
}

std::optional<PhysicalLink> physical_link() {
  std::lock_guard lock(link_mutex);
  if (!current_link) return std::nullopt;
  return *current_link;
}

}  // namespace vorn::platform
