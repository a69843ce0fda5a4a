// Control frames: connection-level messages on stream 0 and the readiness
// notice of a UDP association.
#include <cstdio>
#include <type_traits>

#include "cloak/vflow_codec.hpp"

namespace vorn::cloak {
namespace {

VflowError err(VflowError::Kind k, std::uint64_t v = 0) { return {k, v}; }

// A fixed-size frame must be exactly its size.
base::Status<VflowError> exact(std::size_t total, std::size_t want) {
  // Both sizes count the op byte, so callers pass the length of the whole frame and not of its
  // body.
  if (total < want) return base::fail(err(VflowError::Kind::Truncated));
  if (total > want) return base::fail(err(VflowError::Kind::TrailingBytes));
  return base::Unit{};
}

template <typename T>
void token_text(std::string& out, const T& token) {
  out += "token: [";
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (i) out += ", ";
    // The conversion prints each token element as a decimal number, not as a character.
    out += std::to_string(token[i]);
  }
  out += "]";
}

}  // namespace

base::Result<base::Bytes, VflowError> encode_control(const ControlFrame& frame) {
  // Stats is the one frame with a body of variable length, so its size is checked before the body
  // is copied. The added 1 is the op byte.
  if (const auto* stats = std::get_if<Stats>(&frame); stats && stats->body.size() + 1 > VFLOW_MAX_CONTROL_FRAME)
    return base::fail(err(VflowError::Kind::ControlFrameTooLarge, stats->body.size() + 1));
  base::Bytes out;
  base::ByteWriter w(out);
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        // Ping and pong share one layout and differ only in the op byte, which is chosen at
        // compile time from the frame's type.
        if constexpr (std::is_same_v<T, HeartbeatPing> || std::is_same_v<T, HeartbeatPong>) {
          w.put_u8(static_cast<std::uint8_t>(std::is_same_v<T, HeartbeatPing> ? ControlOp::HeartbeatPing
                                                                              : ControlOp::HeartbeatPong));
          w.put_bytes(base::ByteSpan(f.token.data(), f.token.size()));
        } else if constexpr (std::is_same_v<T, AssocClose>) {
          w.put_u8(static_cast<std::uint8_t>(ControlOp::AssocClose));
          w.put_u32be(f.assoc_id);
          w.put_u8(f.reason);
        } else if constexpr (std::is_same_v<T, Stats>) {
          out.reserve(1 + f.body.size());
          w.put_u8(static_cast<std::uint8_t>(ControlOp::Stats));
          w.put_bytes(f.body);
        } else if constexpr (std::is_same_v<T, Caps>) {
          // The fields add up to 1 + 4 + 4 + 2 + 4 + 1 = 16 bytes, the longer of the two Caps
          // sizes that decode_control accepts.
          w.put_u8(static_cast<std::uint8_t>(ControlOp::Caps));
          w.put_u32be(f.version);
          w.put_u32be(f.flags);
          w.put_u16be(f.max_streams);
          w.put_u32be(f.max_inflight_bytes);
          w.put_u8(f.hop_count);
        } else {
          // This last branch takes whatever type was not matched above. A new ControlFrame
          // alternative needs its own branch, or it would end up here and, if it has an assoc_id,
          // be sent as UdpAssocReady.
          w.put_u8(static_cast<std::uint8_t>(ControlOp::UdpAssocReady));
          w.put_u32be(f.assoc_id);
        }
      },
      frame);
  if (out.size() > VFLOW_MAX_CONTROL_FRAME) return base::fail(err(VflowError::Kind::ControlFrameTooLarge, out.size()));
  return out;
}

// The frame's total length is settled before any field is read: fixed-size frames go through
// exact(), Caps through its own range check. That is why the results of most reads below are
// ignored; a new case must check its length first as well.
base::Result<ControlFrame, VflowError> decode_control(base::ByteSpan bytes) {
  if (bytes.size() > VFLOW_MAX_CONTROL_FRAME)
    return base::fail(err(VflowError::Kind::ControlFrameTooLarge, bytes.size()));
  if (bytes.empty()) return base::fail(err(VflowError::Kind::Empty));
  base::ByteReader r(bytes);
  std::uint8_t op = 0;
  r.get_u8(op);
  const std::size_t n = bytes.size();
  switch (static_cast<ControlOp>(op)) {
    case ControlOp::HeartbeatPing:
    case ControlOp::HeartbeatPong: {
      // The op byte leaves exactly four bytes for the token. A frame of 4 bytes gives Truncated
      // and one of 6 gives TrailingBytes.
      if (auto st = exact(n, 5); !st) return base::fail(st.error());
      HeartbeatToken t{};
      r.copy_bytes(t);
      if (static_cast<ControlOp>(op) == ControlOp::HeartbeatPing) return ControlFrame(HeartbeatPing{t});
      return ControlFrame(HeartbeatPong{t});
    }
    case ControlOp::AssocClose: {
      if (auto st = exact(n, 6); !st) return base::fail(st.error());
      AssocClose f;
      r.get_u32be(f.assoc_id);
      r.get_u8(f.reason);
      return ControlFrame(f);
    }
    case ControlOp::Stats: {
      // Everything after the op byte is the body, so a frame of just that byte is a valid Stats
      // with an empty body. The bytes are copied, so the frame outlives the input.
      auto rest = r.rest();
      return ControlFrame(Stats{base::Bytes(rest.begin(), rest.end())});
    }
    case ControlOp::Caps: {
      // hop_count arrived later in the protocol's life: a frame without it means 1.
      if (n < 15) return base::fail(err(VflowError::Kind::Truncated));
      // 15 bytes are the op byte and the four older fields (1 + 4 + 4 + 2 + 4), and 16 include
      // hop_count.
      if (n > 16) return base::fail(err(VflowError::Kind::TrailingBytes));
      Caps f;
      r.get_u32be(f.version);
      r.get_u32be(f.flags);
      r.get_u16be(f.max_streams);
      r.get_u32be(f.max_inflight_bytes);
      // Here a failed read is expected: in a 15-byte frame the reader is already at its end, and
      // the default is filled in.
      if (!r.get_u8(f.hop_count)) f.hop_count = 1;
      return ControlFrame(f);
    }
    case ControlOp::UdpAssocReady: {
      if (auto st = exact(n, 5); !st) return base::fail(st.error());
      UdpAssocReady f;
      r.get_u32be(f.assoc_id);
      return ControlFrame(f);
    }
  }
  // The switch has no default, so an op byte that matches no case drops through to this line, and
  // the error carries its value.
  return base::fail(err(VflowError::Kind::UnknownControlOp, op));
}

std::string describe_control(const ControlFrame& frame) {
  std::string out;
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, HeartbeatPing>) {
          out = "HeartbeatPing { ";
          token_text(out, f.token);
          out += " }";
        } else if constexpr (std::is_same_v<T, HeartbeatPong>) {
          out = "HeartbeatPong { ";
          token_text(out, f.token);
          out += " }";
        } else if constexpr (std::is_same_v<T, AssocClose>) {
          out = "AssocClose { assoc_id: " + std::to_string(f.assoc_id) + ", reason: " + std::to_string(f.reason) + " }";
        } else if constexpr (std::is_same_v<T, Stats>) {
          // The body's length stands in for its content, which keeps the text short however large
          // the body is.
          out = "Stats { body: " + std::to_string(f.body.size()) + " bytes }";
        } else if constexpr (std::is_same_v<T, Caps>) {
          out = "Caps { version: " + std::to_string(f.version) + ", flags: " + std::to_string(f.flags) +
                ", max_streams: " + std::to_string(f.max_streams) +
                ", max_inflight_bytes: " + std::to_string(f.max_inflight_bytes) +
                ", hop_count: " + std::to_string(f.hop_count) + " }";
        } else {
          // As in encode_control, this branch takes any type not named above, so a new alternative
          // needs its own branch here too.
          out = "UdpAssocReady { assoc_id: " + std::to_string(f.assoc_id) + " }";
        }
      },
      frame);
  return out;
}

}  // namespace vorn::cloak
