#include "client/startup/runtime.hpp"

#include "platform/processor_count.hpp"

namespace vorn::client {
namespace {

// Blocking calls are short but can pile up (a slow resolver); keep enough
// threads that one stuck call does not delay the rest.
constexpr std::size_t kBlockingThreads = 8;

}  // namespace

Runtime::Runtime() : workers_(platform::usable_processors()), blocking_(kBlockingThreads) {}

Runtime::~Runtime() {
  workers_.stop();
  blocking_.stop();
  blocking_.join();
}

}  // namespace vorn::client
