/*
 * Drives TlsClientHandshake over a connected socket. Each step's output is written out before its
 * wait state is acted on; the handshake is then resumed or fed one record, until it reports Done
 * and its keys move into a VeilTlsStream.
 */
#include "cloak/veil_tls_connect.hpp"

#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/use_tuple.hpp"
#include "cloak/tls_record_reader.hpp"

namespace vorn::cloak {

asio::awaitable<base::Result<VeilTlsStream, VeilTlsError>> veil_tls_connect(asio::ip::tcp::socket socket,
                                                                            VeilTlsConfig config) {
  TlsClientHandshake handshake(std::move(config));
  TlsRecordReader reader;
  auto step = handshake.start();
  for (;;) {
    if (!step) co_return base::fail(std::move(step.error()));
    // This runs before the Done check, so bytes produced by the last step still reach the server.
    // Clearing the buffer afterwards keeps the next round from sending them again.
    if (base::Bytes& out = handshake.output(); !out.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out.data(), out.size()), base::use_tuple);
      if (ec) co_return base::fail(VeilTlsError::io(IoError::from(ec).message));
      if (n != out.size()) co_return base::fail(VeilTlsError::io(IoError::write_zero().message));
      out.clear();
    }
    if (*step == TlsClientHandshake::Wait::Done) break;
    if (*step == TlsClientHandshake::Wait::Flush) {
      step = handshake.resume();
      continue;
    }
    auto record = co_await reader.read(socket, RecordPhase::Handshake);
    if (!record) co_return base::fail(VeilTlsError::io(record.error().message));
    step = handshake.on_record(*record);
  }
  auto keys = handshake.take_application_keys();
  // The reader moves along with the socket because it may already hold bytes that follow the last
  // handshake record.
  VeilTlsStream stream(std::move(socket), std::move(reader), std::move(keys.writer), std::move(keys.opener));
  if (keys.exported) stream.set_exported_keying_material(std::move(*keys.exported));
  co_return stream;
}

}  // namespace vorn::cloak
