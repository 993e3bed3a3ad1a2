// Linux: /dev/net/tun with TUNSETIFF; IPv4 addresses, MTU and the up flag
// through interface ioctls, IPv6 addresses through route netlink. Closing
// the descriptor removes the adapter.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "platform/net.h"
#include "platform/posix/netlink.h"
#include "platform/tun.h"

namespace qx::platform {

namespace {

// The header in front of each packet with IFF_VNET_HDR (the kernel's
// virtio_net_hdr; its own header is not C++).
struct VnetHeader {
  uint8_t flags;
  uint8_t gsoType;
  uint16_t hdrLen;
  uint16_t gsoSize;
  uint16_t csumStart;
  uint16_t csumOffset;
};
// Must equal the size announced with TUNSETVNETHDRSZ; padding here would shift the start of each
// packet.
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kNeedsChecksum = 1;

// Owns a nonblocking tun descriptor and an eventfd. A read with nothing to fetch waits on both, so
// interrupt() can end it from another thread.
class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, int wake, std::string name) : fd_(fd), wake_(wake), name_(std::move(name)) {}
  ~LinuxTun() override {
    ::close(fd_);
    ::close(wake_);
  }
  const std::string& name() const override { return name_; }

  // Returns the packet's length without the header, 0 when the limit passes with no packet, or an
  // error. It reads first and polls only when the queue is empty, which saves a call per packet
  // under load.
  Result<size_t> readPacket(uint8_t* buf, size_t cap, std::chrono::milliseconds limit, PacketOffload* off) override {
    for (;;) {
      VnetHeader h{};
      // The header lands in h and the packet directly in buf, without another copy.
      iovec iov[2] = {{&h, sizeof h}, {buf, cap}};
      ssize_t n = ::readv(fd_, iov, 2);
      if (n >= static_cast<ssize_t>(sizeof h)) {
        if (off) {
          off->checksumPartial = (h.flags & kNeedsChecksum) != 0;
          // The header is kept as it came, so that writePacket can put it back in front of the
          // packet.
          std::memcpy(off->raw, &h, sizeof h);
        }
        return static_cast<size_t>(n) - sizeof h;
      }
      if (n >= 0) continue;  // shorter than its header: nothing usable
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return net::sysError(fmt("tun %s: read", name_), errno);
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = ::poll(p, 2, static_cast<int>(limit.count()));
      // After EINTR the revents are still 0 as initialised and rc is -1, so the checks below pass
      // and the loop tries again.
      if (rc < 0 && errno != EINTR) return net::sysError(fmt("tun %s: poll", name_), errno);
      // The eventfd is never drained, so after one interrupt() every later wait ends here too.
      if (p[1].revents) return Error::make(fmt("tun %s: closed", name_));
      if (rc == 0) return size_t{0};
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error::make(fmt("tun %s: adapter gone", name_));
    }
  }

  // Without off the header stays zero, which marks a plain packet with a finished checksum.
  Error writePacket(const uint8_t* data, size_t len, const PacketOffload* off) override {
    VnetHeader h{};
    if (off) std::memcpy(&h, off->raw, sizeof h);
    for (;;) {
      iovec iov[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(data), len}};
      ssize_t n = ::writev(fd_, iov, 2);
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The system's queue is full for a moment: wait a little, then let it go.
        pollfd p{fd_, POLLOUT, 0};
        // When 100 ms pass without room, the packet is not sent and the caller gets the error.
        if (::poll(&p, 1, 100) > 0) continue;
      }
      return net::sysError(fmt("tun %s: write", name_), errno);
    }
  }

  void interrupt() override {
    uint64_t one = 1;
    // An eventfd takes exactly 8 bytes. The result can be ignored: if the counter is full, the
    // descriptor is already readable.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

 private:
  int fd_;
  int wake_;
  std::string name_;
};

// Reads errno as the failed call left it, so it has to run before a close or another call that may
// change it.
Error ifError(const std::string& what, const std::string& name) {
  return net::sysError(fmt("tun %s: %s", name, what), errno);
}

struct Prefix {
  bool v6 = false;
  uint8_t ip[16] = {};
  int bits = 0;
};

bool parsePrefix(const std::string& text, Prefix* out) {
  auto slash = text.find('/');
  std::string ip = text.substr(0, slash);
  Prefix p;
  p.v6 = ip.find(':') != std::string::npos;
  if (::inet_pton(p.v6 ? AF_INET6 : AF_INET, ip.c_str(), p.ip) != 1) return false;
  p.bits = p.v6 ? 128 : 32;
  if (slash != std::string::npos) {
    std::string b = text.substr(slash + 1);
    // At most three digits, so stoi cannot overflow or throw.
    if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) return false;
    p.bits = std::stoi(b);
    if (p.bits > (p.v6 ? 128 : 32)) return false;
  }
  *out = p;
  return true;
}

// IPv6 addresses go through netlink: the ioctl cannot say "no duplicate
// detection" (a point-to-point adapter has nobody to ask).
Error addIPv6(const std::string& name, const Prefix& p) {
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return ifError("interface index", name);
  auto nl = netlink::Socket::open();
  if (!nl.ok()) return nl.err;
  netlink::Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = m.header<ifaddrmsg>();
  ifa->ifa_family = AF_INET6;
  ifa->ifa_prefixlen = static_cast<uint8_t>(p.bits);
  ifa->ifa_flags = IFA_F_NODAD;
  ifa->ifa_index = index;
  // Both attributes carry the same address, which means no separate peer address.
  m.put(IFA_LOCAL, p.ip, 16);
  m.put(IFA_ADDRESS, p.ip, 16);
  // The flag is given in the header's 8-bit field and again in this 32-bit attribute.
  m.putU32(IFA_FLAGS, IFA_F_NODAD);
  return nl.value->request(m);
}

}  // namespace

Result<std::unique_ptr<TunDevice>> createTun(const std::string& name, const std::vector<std::string>& addresses, int mtu) {
  // At most 15 characters, which leaves room for the terminating zero. The strncpy calls below
  // rely on this and on the zeroed structs.
  if (name.empty() || name.size() >= IFNAMSIZ) return Error::make(fmt("tun: bad interface name %q", name));
  // Parsed before the device is opened, so a bad address creates no adapter.
  std::vector<Prefix> prefixes;
  for (const auto& a : addresses) {
    Prefix p;
    if (!parsePrefix(a, &p)) return Error::make(fmt("tun %s: %q is not an address prefix", name, a));
    prefixes.push_back(p);
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return net::sysError("tun: open /dev/net/tun", errno);
  ifreq ifr{};
  // With a header per packet the system may hand over whole TCP bursts
  // (up to 64 KiB) and leave checksums to the receiver: one read and one
  // write per burst instead of per segment.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    auto err = ifError("create", name);
    ::close(fd);
    return err;
  }
  int hdrLen = sizeof(VnetHeader);
  // The kernel accepts the two TSO flags only together with TUN_F_CSUM.
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdrLen) != 0 ||
      ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) != 0) {
    auto err = ifError("offload", name);
    ::close(fd);
    return err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto err = ifError("eventfd", name);
    ::close(fd);
    return err;
  }
  // From here dev owns fd and wake, so later failures close only s themselves and leave the
  // adapter to dev's destructor. The name is the one the kernel wrote back into ifr.
  auto dev = std::make_unique<LinuxTun>(fd, wake, ifr.ifr_name);
  // Carries no traffic; the interface ioctls just need some socket to act on.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return net::sysError("tun: socket", errno);
  auto fail = [&](const std::string& what) {
    auto err = ifError(what, name);
    ::close(s);
    return err;
  };
  // Zero or a negative value keeps the kernel's default.
  if (mtu > 0) {
    ifreq m{};
    std::strncpy(m.ifr_name, name.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    if (::ioctl(s, SIOCSIFMTU, &m) != 0) return fail(fmt("set mtu %d", mtu));
  }
  // Up first: IPv6 addresses only stay on an adapter that is up.
  ifreq f{};
  std::strncpy(f.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // The current flags are read first so that adding IFF_UP leaves the others alone.
  if (::ioctl(s, SIOCGIFFLAGS, &f) != 0) return fail("get flags");
  f.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &f) != 0) return fail("bring up");
  for (size_t i = 0; i < prefixes.size(); ++i) {
    const Prefix& p = prefixes[i];
    if (p.v6) {
      if (auto err = addIPv6(name, p)) {
        ::close(s);
        return Error::wrap(fmt("tun %s: set address %s: %s", name, addresses[i], err.message()), err);
      }
      continue;
    }
    ifreq r{};
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, p.ip, 4);
    // The address goes before the netmask, because setting an address resets the mask to a
    // default.
    if (::ioctl(s, SIOCSIFADDR, &r) != 0) return fail(fmt("set address %s", addresses[i]));
    sin->sin_addr.s_addr = htonl(p.bits == 0 ? 0 : 0xFFFFFFFFu << (32 - p.bits));
    if (::ioctl(s, SIOCSIFNETMASK, &r) != 0) return fail(fmt("set netmask of %s", addresses[i]));
  }
  ::close(s);
  return std::unique_ptr<TunDevice>(std::move(dev));
}

// A bad name, a failed socket call and an unknown interface all give the same untouched state, so
// the caller cannot tell them apart.
std::optional<AdapterState> nativeAdapterState(const std::string& name) {
  AdapterState st;
  if (name.empty() || name.size() >= IFNAMSIZ) return st;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return st;
  ifreq f{};
  std::strncpy(f.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &f) == 0) {
    st.exists = true;
    st.up = (f.ifr_flags & IFF_UP) != 0;
  }
  ::close(s);
  return st;
}

}  // namespace qx::platform
