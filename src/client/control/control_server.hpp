// The control endpoint server: creates endpoint instances (retrying every
// second), serves each connected client on its own task, one request and
// one response per connection.
#pragma once

#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client/control/control_state.hpp"
#include "control/control_request.hpp"
#include "control/control_response.hpp"

namespace vorn::client {

// The answer to one parsed request. Quit is answered "ok" here; ending the
// process is the server's business.
control::ControlResponse handle_control_request(ControlState& state, const control::Request& request);

control::StatusReport build_status_report(ControlState& state);

// Never returns.
asio::awaitable<void> run_control_server(asio::any_io_executor ex, std::shared_ptr<ControlState> state,
                                         std::string endpoint);

}  // namespace vorn::client
