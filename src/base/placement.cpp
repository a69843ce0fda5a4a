#include "base/placement.hpp"

namespace vorn::base {

Worker place(Work work, std::size_t live) {
  // `live` counts the one being placed (a stream, or the proxy-port
  // connection accepted last), so one means alone.
  const bool alone = live <= 1;
  switch (work) {
    // A lone request shares the listener's thread, where the first tunnel
    // connection lives too. Beside others they keep off it (given 3+ workers): that thread
    // accepts every connection and runs the first connection's dispatcher,
    // which every stream on it goes through, so under load it is the one
    // that runs out first.
    case Work::ProxyPortConnection: return alone ? Worker::First : Worker::NextBesideFirst;
    case Work::TunnelConnection: return Worker::NextConnectionTurn;
    // A lone stream (a download, a game session) runs beside its dispatcher.
    case Work::TunnelRelay: return alone ? Worker::Connections : Worker::Stays;
    case Work::ServerConnection: return Worker::NextInTurn;
    case Work::ServerStream: return alone ? Worker::Connections : Worker::NextInTurn;
    case Work::TunTcpFlow: return Worker::NextInTurn;
    // Beside the UDP dispatcher, which hands each flow its datagrams.
    case Work::TunUdpFlow: return Worker::First;
  }
  return Worker::Stays;
}

}  // namespace vorn::base
