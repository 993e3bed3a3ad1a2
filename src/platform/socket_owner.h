// Which process owns a socket: the program on the other end of a loopback
// connection made to us. Found by the socket's local address through the
// system's connection tables (/proc on Linux, the IP helper tables on Windows).
#pragma once

#include <string>

#include "common/error.h"
#include "platform/net.h"

namespace qx::platform {

struct SocketOwner {
  int pid = 0;
  std::string path;  // full path of its executable
  std::string name;  // the file name of that path
};

// network is "tcp" or "udp"; local is the owner's end of the socket, remote
// (TCP only, may be invalid) the other end, which narrows the search.
Result<SocketOwner> socketOwner(const std::string& network, const net::Addr& local, const net::Addr& remote);

}  // namespace qx::platform
