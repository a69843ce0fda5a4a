// The ways a console program is told to end besides SIGINT/SIGTERM: on
// Windows, Ctrl+Break, closing the console window, logoff and shutdown.
// Each ends the process as Ctrl+C does, through base::exit_process, so what
// the client changed in the system is undone first.
#pragma once

namespace vorn::platform {

// Installs the handler; a no-op where signals are the only way.
void end_on_console_events();

}  // namespace vorn::platform
