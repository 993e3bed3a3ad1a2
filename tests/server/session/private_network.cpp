// Every session test process runs in a network namespace of its own: full
// mode captures the machine's traffic (auto_route), and that must never be
// this machine's. The namespace goes with the process, however it ends.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct PrivateNetwork {
  PrivateNetwork() {
    // Before main: no thread exists yet, so every thread and child process
    // of the test starts in the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "session tests: no private network namespace: %s\n", std::strerror(errno));
      // Without rights to make one, no adapter can be made either, so nothing
      // can touch the machine's routing; with them, refuse to go on.
      if (::geteuid() == 0) std::_Exit(1);
      return;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq f{};
    std::strncpy(f.ifr_name, "lo", IFNAMSIZ - 1);
    if (s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &f) == 0) {
      f.ifr_flags |= IFF_UP;
      ::ioctl(s, SIOCSIFFLAGS, &f);
    }
    if (s >= 0) ::close(s);
  }
} privateNetwork;

}  // namespace
