// Where each kind of work runs, decided here and nowhere else (the table in
// docs/ARCHITECTURE.md, "Threads, strands and tasks"). Waking an idle
// worker costs tens of microseconds, so a lone flow stays beside what it
// talks to and crosses no thread; flows beside others spread over the
// workers, so that one connection is not one thread.
#pragma once

#include <cstddef>

namespace vorn::base {

enum class Work {
  ProxyPortConnection,  // accepted on the proxy port; `live`: the proxy-port connections live now
  TunnelConnection,     // a tunnel connection the client dials: its socket, dispatcher, timers
  TunnelRelay,          // the client's relay of a tunnel stream; `live`: its connection's open streams
  ServerConnection,     // a connection vorn-server accepts
  ServerStream,         // a stream of a vorn-server connection; `live`: the connection's open streams
  TunTcpFlow,           // a TCP flow of TUN mode
  TunUdpFlow,           // a UDP flow of TUN mode
};

enum class Worker {
  First,               // the first worker, with the listeners, DNS, control endpoint and TUN loop
  NextInTurn,          // the next worker in the shared turn (WorkerContexts::next)
  NextBesideFirst,     // the next in a turn of the workers other than the first, when there are 3 or more
  NextConnectionTurn,  // the next in the tunnel connections' own turn, from the first worker on
  Connections,         // the worker of the tunnel connection it belongs to
  Stays,               // the worker it is on already
};

Worker place(Work work, std::size_t live = 0);

}  // namespace vorn::base
