#include "client/control/control_server.hpp"

#include <array>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/bounded_task.hpp"
#include "base/error_text.hpp"
#include "base/output.hpp"
#include "base/process_exit.hpp"
#include "base/use_tuple.hpp"
#include "control/control_frame.hpp"
#include "platform/control_endpoint.hpp"

namespace vorn::client {
namespace {

using base::use_tuple;

// A companion program writes its request as it connects and reads the reply
// at once (vornctl gives the whole exchange 5 s); a connection still open
// after this is stuck or hostile, and is closed.
constexpr auto kExchangeLimit = std::chrono::seconds(5);
// Connections served at once. A companion program uses one at a time (a
// command, a status poll); more wait in the system's backlog for a slot, so
// a flood of idle connections cannot take the descriptors the proxy port
// needs. Each slot frees within kExchangeLimit.
constexpr std::size_t kMaxOpenClients = 16;

// The open connections, all on the server's one-thread executor.
struct ClientSlots {
  explicit ClientSlots(const asio::any_io_executor& ex) : freed(ex, asio::steady_timer::time_point::max()) {}
  std::size_t open = 0;
  asio::steady_timer freed;  // cancelled when a slot frees
};

class SlotHold {
 public:
  explicit SlotHold(std::shared_ptr<ClientSlots> slots) : slots_(std::move(slots)) { ++slots_->open; }
  SlotHold(SlotHold&& other) noexcept = default;
  SlotHold& operator=(SlotHold&&) = delete;
  ~SlotHold() {
    if (!slots_) return;  // moved into the serving task
    --slots_->open;
    slots_->freed.cancel();
  }

 private:
  std::shared_ptr<ClientSlots> slots_;
};

asio::awaitable<void> wait_for_slot(ClientSlots& slots) {
  while (slots.open >= kMaxOpenClients) {
    slots.freed.expires_at(asio::steady_timer::time_point::max());
    co_await slots.freed.async_wait(use_tuple);
  }
}

// The reply is written before this fires, so a client normally reads "ok"
// before the process is gone.
asio::awaitable<void> exit_soon() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
  co_await timer.async_wait(use_tuple);
  base::exit_process(0);
}

// Malformed, oversized or truncated requests get no reply: the client sees
// the endpoint close.
asio::awaitable<void> exchange(ControlState& state, platform::ControlStream& s) {
  std::array<std::uint8_t, 4> header{};
  if (co_await s.read_exact(header)) co_return;
  std::uint32_t length = control::frame_length(header);
  if (length > control::kMaxRequestBytes) co_return;
  std::string body(length, '\0');
  if (co_await s.read_exact({reinterpret_cast<std::uint8_t*>(body.data()), body.size()})) co_return;
  auto request = control::parse_request(body);
  if (!request) co_return;

  control::ControlResponse response = handle_control_request(state, *request);
  if (request->kind == control::Request::Kind::Quit)
    asio::co_spawn(co_await asio::this_coro::executor, exit_soon(), asio::detached);

  base::Bytes frame;
  if (!control::append_frame(frame, control::serialize_response(response))) co_return;
  co_await s.write_all(frame);
}

asio::awaitable<void> serve_client(std::shared_ptr<ControlState> state, std::unique_ptr<platform::ControlStream> s,
                                   SlotHold) {
  // A named task first (docs/ARCHITECTURE.md, coroutine rules).
  auto bounded = base::run_bounded(exchange(*state, *s), kExchangeLimit);
  co_await std::move(bounded);
}

}  // namespace

control::ControlResponse handle_control_request(ControlState& state, const control::Request& request) {
  using Kind = control::Request::Kind;
  switch (request.kind) {
    case Kind::Ping: return control::ControlResponse::pong();
    case Kind::Status: return control::ControlResponse::with_status(build_status_report(state));
    case Kind::SetActive: state.active->store(request.active); return control::ControlResponse::ok();
    case Kind::SetMode:
      // The mode is fixed for the life of the process, whatever it is now.
      if (request.mode == control::ClientMode::Tun)
        return control::ControlResponse::err(std::string(control::kModeSwitchUnsupported));
      return control::ControlResponse::ok();
    case Kind::Quit: return control::ControlResponse::ok();
  }
  return control::ControlResponse::ok();
}

asio::awaitable<void> run_control_server(asio::any_io_executor ex, std::shared_ptr<ControlState> state,
                                         std::string endpoint) {
  asio::steady_timer pause(ex);
  auto slots = std::make_shared<ClientSlots>(ex);
  for (;;) {
    auto [ec, listener] = platform::create_control_listener(ex, endpoint);
    if (ec == platform::ControlEndpointError::already_served) {
      // Another client owns it: vornctl reaches that one, and this one
      // must not answer in its name.
      base::err_line("control pipe: " + endpoint +
                     " is served by another running client; this client does not serve it");
      co_return;
    }
    if (ec) {
      base::err_line("control pipe: failed to create server instance: " + base::error_text(ec));
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    for (;;) {
      co_await wait_for_slot(*slots);
      auto [accept_ec, stream] = co_await listener->accept();
      if (!accept_ec) {
        asio::co_spawn(ex, serve_client(state, std::move(stream), SlotHold(slots)), asio::detached);
        if (!listener->serves_many()) break;
        continue;
      }
      if (accept_ec == platform::ControlEndpointError::foreign_user) {
        base::err_line("control pipe: refused a client: " + base::error_text(accept_ec));
        continue;
      }
      base::err_line("control pipe: connect wait error: " + base::error_text(accept_ec));
      // A pipe instance that failed is used up. A socket listener keeps its
      // path: rebuilding it would unlink the path clients know and, short of
      // descriptors, fail anyway; its errors (descriptors, buffers, aborted
      // connections) pass, so it waits a little, as the proxy port does.
      if (!listener->serves_many()) break;
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
    }
  }
}

}  // namespace vorn::client
