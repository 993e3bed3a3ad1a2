// CONNECT: a SOCKS connection carried to the relay, over the shared
// multiplexer when it works, otherwise over a relay session of its own.
#pragma once

#include <string>

#include "kq1/client.h"
#include "kq1/mux.h"
#include "kq1bridge/context.h"
#include "kq1bridge/mux_holder.h"
#include "platform/net.h"

namespace qx::kq1bridge {

// Messages of a per-connection session (the first byte is the tag).
inline constexpr uint8_t kConnConnect = 0x00;
inline constexpr uint8_t kConnData = 0x01;
inline constexpr uint8_t kConnClose = 0x02;

// Application bytes are read in 32 KiB and sent in messages of at most 1200.
inline constexpr size_t kReadChunk = 32 * 1024;
inline constexpr size_t kMaxPiece = 1200;

// Carries one CONNECT whose request has been read; replies to the client.
Error handleConnect(net::Socket& conn, Context& ctx, MuxHolder& holder, const std::string& target);
// The same over a relay session of its own.
Error handleConnectLegacy(net::Socket& conn, Context& ctx, const std::string& target);
// Copies both ways between the client and an open stream until the relay ends
// the stream (or, after the client stopped sending, until it stays quiet).
Error pumpSOCKSToStream(net::Socket& conn, Context& ctx, const kq1::MuxStreamPtr& stream);

// The relay's first answer on a per-connection session. Data that arrives
// before it is kept in order.
struct FirstAnswer {
  bool ok = false;      // an answer arrived
  bool closed = false;  // the session ended before any answer
  Bytes answer;
  Bytes early;
};
FirstAnswer awaitFirst(kq1::Client& c, Dur limit);

// Reliable send that waits in 2 ms steps while the window is full.
Error sendReliable(kq1::Client& c, ByteView p);

}  // namespace qx::kq1bridge
