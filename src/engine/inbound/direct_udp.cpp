#include "engine/inbound/direct_udp.h"

#include <mutex>
#include <unordered_map>

#include "common/format.h"
#include "engine/wrap.h"
#include "engine/dispatch.h"
#include "engine/inbound/udp_associate.h"

namespace qx::engine {

namespace {
constexpr size_t kDatagram = 65535;
}

class DirectUdpServer : public std::enable_shared_from_this<DirectUdpServer> {
 public:
  DirectUdpServer(InboundOptions opts, std::shared_ptr<Runtime> rt, net::Socket sock)
      : opts_(std::move(opts)), rt_(std::move(rt)), sock_(std::move(sock)) {}

  net::Socket& socket() { return sock_; }
  net::Addr addr() const { return sock_.localAddr().ok() ? sock_.localAddr().value : net::Addr(); }

  void readLoop() {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kDatagram]);
    while (!closed_.load()) {
      net::Addr from;
      auto n = sock_.recvFrom(buf.get(), kDatagram, &from);
      if (closed_.load() || rt_->closing.load()) break;
      if (!n.ok()) {
        if (net::isTimeoutCode(n.err.code())) continue;
        break;
      }
      if (!from.valid()) break;  // shut down
      auto flow = flowFor(from, buf.get(), n.value);
      if (!flow) continue;
      flow->tracked.addUpload(n.value);
      (void)flow->conn->send(buf.get(), n.value);  // a datagram that cannot go is lost, as UDP allows
    }
  }

  void close() {
    // Set before the shutdown and the interrupts, so that a loop they wake finds it true and ends.
    // Each replyLoop erases its own entry, so none is erased here.
    closed_.store(true);
    sock_.shutdownBoth();
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [k, f] : flows_) f->conn->interrupt();
  }

 private:
  struct Flow {
    std::unique_ptr<PacketConn> conn;
    Tracked tracked;
    Interrupter::Watch watch;
  };

  std::shared_ptr<Flow> flowFor(const net::Addr& client, const uint8_t* first, size_t len) {
    const std::string key = client.toString();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = flows_.find(key); it != flows_.end()) return it->second;
      if (flows_.size() >= kMaxUdpFlows) return nullptr;
    }
    Metadata md;
    md.network = "udp";
    md.inboundTag = opts_.tag;
    md.inboundKind = "direct";
    md.source = client;
    md.destination = Destination::fromHost(opts_.overrideAddress, opts_.overridePort);
    if (wantsSniff(*rt_, md)) sniffInto(md, first, len);
    auto o = openUdp(*rt_, md);
    if (!o.ok()) return nullptr;
    auto f = std::make_shared<Flow>();
    f->conn = std::move(o.value.conn);
    f->tracked = std::move(o.value.tracked);
    (void)f->conn->setReadTimeout(std::chrono::seconds(1));  // the idle check's tick; the close also ends the reads
    PacketConn* pc = f->conn.get();
    f->watch = rt_->interrupter.watch([pc] { pc->interrupt(); });
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_.load()) return nullptr;
      flows_[key] = f;
    }
    auto self = shared_from_this();
    if (!rt_->workers.spawn([self, f, key, client] { self->replyLoop(f, key, client); })) {
      std::lock_guard<std::mutex> l(mu_);
      flows_.erase(key);
      return nullptr;
    }
    return f;
  }

  void replyLoop(const std::shared_ptr<Flow>& f, const std::string& key, const net::Addr& client) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kDatagram]);
    auto last = std::chrono::steady_clock::now();
    while (!closed_.load()) {
      auto n = f->conn->recv(buf.get(), kDatagram);
      if (closed_.load() || rt_->closing.load()) break;
      if (!n.ok()) {
        if (net::isTimeoutCode(n.err.code()) && std::chrono::steady_clock::now() - last < kUdpIdleTimeout) continue;
        break;
      }
      last = std::chrono::steady_clock::now();
      f->tracked.addDownload(n.value);
      (void)sock_.sendTo(buf.get(), n.value, client);  // lost, as UDP allows
    }
    f->watch.release();
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = flows_.find(key); it != flows_.end() && it->second == f) flows_.erase(it);
  }

  InboundOptions opts_;
  std::shared_ptr<Runtime> rt_;
  net::Socket sock_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flow>> flows_;  // guarded by mu_
};

Result<std::shared_ptr<DirectUdpServer>> startDirectUdp(const InboundOptions& opts, std::shared_ptr<Runtime> rt) {
  auto at = net::Addr::fromIP(opts.listen, opts.listenPort);
  if (!at.ok()) return at.err;
  auto s = net::udpBind(at.value);
  if (!s.ok()) return wrapError(fmt("inbound/direct[%s]", opts.tag), s.err);
  auto srv = std::make_shared<DirectUdpServer>(opts, rt, std::move(s.value));
  if (!rt->workers.spawn([srv] { srv->readLoop(); }))
    return Error::make(fmt("inbound/direct[%s]: no thread for the udp port", opts.tag));
  return srv;
}

void closeDirectUdp(DirectUdpServer& s) { s.close(); }
net::Addr directUdpAddr(const DirectUdpServer& s) { return s.addr(); }

}  // namespace qx::engine
