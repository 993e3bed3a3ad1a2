// Route netlink (libmnl underneath): requests that wait for the kernel's
// acknowledgement and dumps, for addresses, routes and rules.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

struct mnl_socket;

namespace qx::platform::netlink {

// A message under construction: header, family header, attributes.
class Message {
 public:
  Message(uint16_t type, uint16_t flags);
  // The family header (rtmsg, ifaddrmsg, fib_rule_hdr), zeroed.
  template <class T>
  T* header() {
    return static_cast<T*>(extra(sizeof(T)));
  }
  void putU32(uint16_t type, uint32_t v);
  void put(uint16_t type, const void* data, size_t len);
  // Raw bytes after the header: the family header and attributes of a
  // received message, to send back as they are (a deletion of what was listed).
  void appendRaw(const void* data, size_t len);
  nlmsghdr* raw() { return nlh_; }

 private:
  void* extra(size_t len);
  std::vector<uint8_t> buf_;
  nlmsghdr* nlh_;
};

class Socket {
 public:
  static Result<std::unique_ptr<Socket>> open();
  ~Socket();
  // Sends and waits for the acknowledgement; the error carries the kernel's errno.
  Error request(Message& m);
  // Sends a dump request; each answer message goes to cb.
  Error dump(Message& m, const std::function<void(const nlmsghdr*)>& cb);

 private:
  explicit Socket(mnl_socket* nl);
  Error exchange(Message& m, const std::function<void(const nlmsghdr*)>* cb);
  mnl_socket* nl_;
  unsigned portid_;
  unsigned seq_;
};

// The attributes of a message after its family header of hdrLen bytes, by type.
std::vector<const struct nlattr*> attributes(const nlmsghdr* nlh, size_t hdrLen, uint16_t maxType);

}  // namespace qx::platform::netlink
