// Copies a TCP connection both ways until both directions have finished,
// counting bytes. An end of stream is passed on as a half close; an error on
// either side ends both directions.
#pragma once

#include <string_view>

#include "engine/runtime/thread_group.h"
#include "engine/track/tracker.h"
#include "platform/net.h"

namespace qx::engine {

inline constexpr size_t kCopyBuffer = 64 * 1024;

// client -> upstream counts as upload, upstream -> client as download. The
// download direction runs on a worker of `workers`, the upload one here.
void pipeTcp(net::Socket& client, net::Socket& upstream, Tracked& tracked, ThreadGroup& workers);

}  // namespace qx::engine
