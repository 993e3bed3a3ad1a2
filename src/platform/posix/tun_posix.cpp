// Linux: /dev/net/tun with TUNSETIFF; addresses, MTU and the up flag through
// interface ioctls. Closing the descriptor removes the adapter.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "platform/net.h"
#include "platform/tun.h"

namespace qx::platform {

namespace {

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~LinuxTun() override { ::close(fd_); }
  const std::string& name() const override { return name_; }

 private:
  int fd_;
  std::string name_;
};

Error ifError(const std::string& what, const std::string& name) {
  return net::sysError(fmt("tun %s: %s", name, what), errno);
}

}  // namespace

Result<std::unique_ptr<TunDevice>> createTun(const std::string& name, const std::vector<std::string>& addresses, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Error::make(fmt("tun: bad interface name %q", name));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return net::sysError("tun: open /dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    auto err = ifError("create", name);
    ::close(fd);
    return err;
  }
  auto dev = std::make_unique<LinuxTun>(fd, ifr.ifr_name);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return net::sysError("tun: socket", errno);
  auto fail = [&](const std::string& what) {
    auto err = ifError(what, name);
    ::close(s);
    return err;
  };
  if (mtu > 0) {
    ifreq m{};
    std::strncpy(m.ifr_name, name.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    if (::ioctl(s, SIOCSIFMTU, &m) != 0) return fail(fmt("set mtu %d", mtu));
  }
  for (const auto& a : addresses) {
    auto slash = a.find('/');
    std::string ip = a.substr(0, slash);
    int bits = 32;
    if (slash != std::string::npos) bits = std::atoi(a.c_str() + slash + 1);
    in_addr addr{};
    if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1 || bits < 0 || bits > 32) {
      ::close(s);
      return Error::make(fmt("tun %s: address %q is not an IPv4 prefix (IPv6 is not supported yet)", name, a));
    }
    ifreq r{};
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr = addr;
    if (::ioctl(s, SIOCSIFADDR, &r) != 0) return fail(fmt("set address %s", a));
    sin->sin_addr.s_addr = htonl(bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits));
    if (::ioctl(s, SIOCSIFNETMASK, &r) != 0) return fail(fmt("set netmask of %s", a));
  }
  ifreq f{};
  std::strncpy(f.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &f) != 0) return fail("get flags");
  f.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &f) != 0) return fail("bring up");
  ::close(s);
  return std::unique_ptr<TunDevice>(std::move(dev));
}

}  // namespace qx::platform
