// Linux: /proc/net/{tcp,udp}[6] map the address to a socket inode, the
// fd links of /proc/<pid>/fd map the inode to a process.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/format.h"
#include "platform/socket_owner.h"

namespace qx::platform {

namespace {

// "0100007F:1F90" (IPv4) or 32 hex digits (IPv6), each 32-bit group in the
// kernel's own byte order.
bool parseProcAddr(const std::string& text, std::vector<uint8_t>* ip, uint16_t* port) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::string hex = text.substr(0, colon);
  // Eight hex digits are an IPv4 address, 32 an IPv6 one; the loop below takes them eight at a
  // time.
  if (hex.size() != 8 && hex.size() != 32) return false;
  ip->clear();
  for (size_t i = 0; i < hex.size(); i += 8) {
    uint32_t v = 0;
    try {
      v = static_cast<uint32_t>(std::stoul(hex.substr(i, 8), nullptr, 16));
    } catch (...) {
      return false;
    }
    uint8_t b[4];
    // Copying the number in host byte order undoes the way the kernel printed it. On a
    // little-endian machine "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(b, &v, 4);
    ip->insert(ip->end(), b, b + 4);
  }
  try {
    // The port is printed as a plain hex number and needs no swap: "1F90" is 8080.
    unsigned long p = std::stoul(text.substr(colon + 1), nullptr, 16);
    if (p > 65535) return false;
    *port = static_cast<uint16_t>(p);
  } catch (...) {
    return false;
  }
  return true;
}

// An IPv4 address as it looks in an IPv6 table (::ffff:a.b.c.d).
std::vector<uint8_t> mapped(const std::vector<uint8_t>& v4) {
  std::vector<uint8_t> m(10, 0);
  m.push_back(0xFF);
  m.push_back(0xFF);
  m.insert(m.end(), v4.begin(), v4.end());
  return m;
}

// With anyMatches an all-zero table address, a socket bound to the wildcard, matches any wanted
// address. The last line finds an IPv4 address held by an IPv6 socket.
bool sameIP(const std::vector<uint8_t>& table, const std::vector<uint8_t>& want, bool anyMatches) {
  if (anyMatches && std::all_of(table.begin(), table.end(), [](uint8_t b) { return b == 0; })) return true;
  if (table == want) return true;
  return want.size() == 4 && table.size() == 16 && table == mapped(want);
}

// The inode of the socket with that local (and remote) address, or 0.
unsigned long findInode(const std::string& network, const net::Addr& local, const net::Addr& remote) {
  const auto wantLocal = local.ipBytes();
  const auto wantRemote = remote.valid() ? remote.ipBytes() : std::vector<uint8_t>{};
  // UDP sockets are often bound to the wildcard and unconnected, so for them the wildcard matches
  // and the remote address is ignored. TCP needs the exact local address, and the remote one too
  // when it is given.
  const bool udp = network == "udp";
  // The IPv6 table is searched second, since IPv4 traffic may belong to an IPv6 socket. A table
  // that cannot be opened just yields no lines.
  for (const char* suffix : {"", "6"}) {
    std::ifstream f("/proc/net/" + network + suffix);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, localText, remoteText, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      // The inode is the tenth column; the fields before it are mostly read to get there. Queues
      // and timer are pairs joined by a colon, so each is one word.
      if (!(in >> sl >> localText >> remoteText >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
        continue;
      std::vector<uint8_t> ip;
      uint16_t port = 0;
      if (!parseProcAddr(localText, &ip, &port) || port != local.port()) continue;
      if (!sameIP(ip, wantLocal, udp)) continue;
      if (!udp && remote.valid()) {
        std::vector<uint8_t> rip;
        uint16_t rport = 0;
        if (!parseProcAddr(remoteText, &rip, &rport) || rport != remote.port() || !sameIP(rip, wantRemote, false))
          continue;
      }
      // Inode 0 marks an entry no process holds any more, such as a TCP connection in TIME_WAIT,
      // so the search goes on.
      if (inode != 0) return inode;
    }
  }
  return 0;
}

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  // Failure and an empty link both give an empty string, which never equals the text findPid()
  // looks for.
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Compares the descriptor links of each process with "socket:[inode]". If several processes share
// the socket, the first one readdir returns wins; 0 means none was found.
int findPid(unsigned long inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int found = 0;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names made wholly of digits are processes: "self" converts to 0, and trailing letters
    // leave *end non-zero.
    if (pid <= 0 || *end) continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // gone, or not ours to see
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      if (readLink(fdDir + "/" + fd->d_name) == want) {
        found = static_cast<int>(pid);
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

// Goes from address to inode, to pid, to executable. These are separate looks at /proc, so a
// process that exits in between ends in one of the errors.
Result<SocketOwner> socketOwner(const std::string& network, const net::Addr& local, const net::Addr& remote) {
  if (network != "tcp" && network != "udp") return Error::make(fmt("socket owner: unknown network %q", network));
  if (!local.valid()) return Error::make("socket owner: no address");
  unsigned long inode = findInode(network, local, remote);
  if (!inode) return Error::make(fmt("socket owner: no %s socket at %s", network, local.toString()));
  int pid = findPid(inode);
  if (!pid) return Error::make(fmt("socket owner: no process holds the %s socket at %s", network, local.toString()));
  SocketOwner o;
  o.pid = pid;
  o.path = readLink("/proc/" + std::to_string(pid) + "/exe");
  // The kernel adds this ten-character suffix when the running file has been unlinked; without it
  // the path is the original one.
  if (o.path.ends_with(" (deleted)")) o.path.resize(o.path.size() - 10);
  if (o.path.empty()) return Error::make(fmt("socket owner: process %d has no readable executable", pid));
  o.name = o.path.substr(o.path.rfind('/') + 1);
  return o;
}

}  // namespace qx::platform
