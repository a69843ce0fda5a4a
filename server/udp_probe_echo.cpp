// The native UDP listener's answer to a probe: the probe's frame sealed
// again under this server's nonce prefix and sent straight back from the
// listener's socket. Nothing is relayed and no socket is opened for it.
#include "cloak/native_udp_probe.hpp"
#include "server/native_udp_listener.hpp"
#include "server/udp_association.hpp"

namespace vorn::server {

void NativeUdpListener::answer_probe(std::size_t user, const cloak::DatagramView& probe,
                                     const UdpAssociation& association, const asio::ip::udp::endpoint& source) {
  if (!association.answers_probes()) return drop(source, "a probe its connection did not agree to");
  auto sealed =
      cloak::seal_native_udp_into(keys_[user], probe.assoc_id, probe.target, probe.port, probe.payload, probe_echo_);
  if (!sealed) return drop(source, "a probe whose answer cannot be sealed");
  // On the socket's strand and non-blocking: a full buffer loses the answer,
  // which the client counts as the loss it is.
  asio::error_code ignored;
  socket_.send_to(asio::buffer(probe_echo_), source, 0, ignored);
}

}  // namespace vorn::server
