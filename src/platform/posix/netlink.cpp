/*
 * Builds route netlink messages and runs them over one bound socket. A Message writes its header
 * first, and the family header must follow before any attribute, since each call appends behind
 * the last. request and dump differ in the flag they add and the callback they pass; both end in
 * exchange, which numbers the message, sends it and reads until libmnl reports the end.
 */
#include "platform/posix/netlink.h"

#include <libmnl/libmnl.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/net.h"

namespace qx::platform::netlink {

namespace {
constexpr size_t kBuffer = 32 * 1024;
}

// buf_ must keep this size, because nlh_ points into it and a reallocation would leave that
// pointer dangling.
Message::Message(uint16_t type, uint16_t flags) : buf_(kBuffer) {
  nlh_ = mnl_nlmsg_put_header(buf_.data());
  nlh_->nlmsg_type = type;
  nlh_->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
}

void* Message::extra(size_t len) { return mnl_nlmsg_put_extra_header(nlh_, len); }

void Message::appendRaw(const void* data, size_t len) { std::memcpy(extra(len), data, len); }

void Message::putU32(uint16_t type, uint32_t v) { mnl_attr_put_u32(nlh_, type, v); }

void Message::put(uint16_t type, const void* data, size_t len) { mnl_attr_put(nlh_, type, len, data); }

Result<std::unique_ptr<Socket>> Socket::open() {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!nl) return net::sysError("netlink: open", errno);
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, since the close below may overwrite errno.
    int e = errno;
    mnl_socket_close(nl);
    return net::sysError("netlink: bind", e);
  }
  return std::unique_ptr<Socket>(new Socket(nl));
}

Socket::Socket(mnl_socket* nl)
    : nl_(nl), portid_(mnl_socket_get_portid(nl)), seq_(static_cast<unsigned>(std::time(nullptr))) {}

Socket::~Socket() { mnl_socket_close(nl_); }

Error Socket::request(Message& m) {
  // A successful change has no other answer, so without this flag exchange would wait in receive
  // forever.
  m.raw()->nlmsg_flags |= NLM_F_ACK;
  return exchange(m, nullptr);
}

Error Socket::dump(Message& m, const std::function<void(const nlmsghdr*)>& cb) {
  m.raw()->nlmsg_flags |= NLM_F_DUMP;
  return exchange(m, &cb);
}

namespace {
// libmnl takes a plain function and a void pointer, so the std::function travels as data.
int callData(const nlmsghdr* nlh, void* data) {
  (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(nlh);
  return MNL_CB_OK;
}
}  // namespace

Error Socket::exchange(Message& m, const std::function<void(const nlmsghdr*)>* cb) {
  nlmsghdr* nlh = m.raw();
  nlh->nlmsg_seq = ++seq_;
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return net::sysError("netlink: send", errno);
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE * 4);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0) return net::sysError("netlink: receive", errno);
    // An acknowledgement or the end of a dump gives MNL_CB_STOP; a kernel error sets errno;
    // anything else means more datagrams follow.
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid_, cb ? callData : nullptr,
                        const_cast<void*>(static_cast<const void*>(cb)));
    if (rc == MNL_CB_ERROR) return net::sysError("netlink", errno);
    if (rc == MNL_CB_STOP) return {};
  }
}

std::vector<const nlattr*> attributes(const nlmsghdr* nlh, size_t hdrLen, uint16_t maxType) {
  // One slot more than maxType, so tb[maxType] exists. Absent types stay null, a repeated type
  // keeps its last attribute, and the pointers live only as long as the message.
  std::vector<const nlattr*> tb(static_cast<size_t>(maxType) + 1, nullptr);
  auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, hdrLen));
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
    uint16_t type = mnl_attr_get_type(attr);
    if (type <= maxType) tb[type] = attr;
    attr = mnl_attr_next(attr);
  }
  return tb;
}

}  // namespace qx::platform::netlink
