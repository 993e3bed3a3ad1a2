/*
 * Supplies the clock, random numbers, assertion handler and source routing that lwIP expects from
 * its port, and wraps one netif in Interface. A tunnel packet enters through input(), which copies
 * it into a pbuf for ip_input; a packet lwIP sends reaches output4 or output6, and send() flattens
 * it for the output_ callback. The netif's state pointer leads back to the Interface, so the
 * object has to stay at one address while lwIP knows it.
 */
#include "engine/netstack/stack.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/timeouts.h"
}

#include "common/format.h"

// The pieces lwIP asks its port for.
extern "C" {

// The count is cut to 32 bits and so wraps after about 49.7 days; lwIP compares times by unsigned
// difference, which survives the wrap.
u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t qx_lwip_rand(void) {
  uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) std::abort();
  return r;
}

void qx_lwip_assert(const char* msg, const char* file, int line) {
  std::fprintf(stderr, "lwip: assertion \"%s\" failed at %s:%d\n", msg, file, line);
  std::abort();
}

// A null result sends lwIP on to its usual choice by destination. The netifs made here have a /32
// mask, so their masks alone would not lead a remote IPv4 address to the tunnel.
struct netif* qx_lwip_route_src(const ip4_addr_t* src, const ip4_addr_t*) {
  if (!src || ip4_addr_isany(src)) return nullptr;
  struct netif* n;
  NETIF_FOREACH(n) {
    if (netif_is_up(n) && ip4_addr_cmp(src, netif_ip4_addr(n))) return n;
  }
  return nullptr;
}

}  // extern "C"

namespace qx::engine::netstack {

namespace {
std::mutex& mutex() {
  static std::mutex m;
  return m;
}
err_t output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) { return static_cast<Interface*>(n->state)->send(p); }
err_t output6(struct netif* n, struct pbuf* p, const ip6_addr_t*) { return static_cast<Interface*>(n->state)->send(p); }

// netif_add calls this after storing the state pointer, so mtu_ must be set before that call.
err_t initNetif(struct netif* n) {
  auto* self = static_cast<Interface*>(n->state);
  n->name[0] = 'w';
  n->name[1] = 'g';
  n->mtu = static_cast<u16_t>(self->mtu());
  n->mtu6 = static_cast<u16_t>(self->mtu());
  n->output = output4;
  n->output_ip6 = output6;
  n->flags = NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

}  // namespace

// The flag is read and set under the mutex, so two first callers cannot both run lwip_init.
std::unique_lock<std::mutex> stackLock() {
  std::unique_lock<std::mutex> l(mutex());
  static bool initialised = false;
  if (!initialised) {
    lwip_init();
    initialised = true;
  }
  return l;
}

const char* errorText(int8_t err) {
  switch (err) {
    case ERR_OK: return "no error";
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "buffer error";
    case ERR_TIMEOUT: return "timeout";
    case ERR_RTE: return "no route";
    case ERR_INPROGRESS: return "operation in progress";
    case ERR_VAL: return "illegal value";
    case ERR_WOULDBLOCK: return "operation would block";
    case ERR_USE: return "address in use";
    case ERR_ALREADY: return "already connecting";
    case ERR_ISCONN: return "already connected";
    case ERR_CONN: return "not connected";
    case ERR_IF: return "interface error";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset";
    case ERR_CLSD: return "connection closed";
    case ERR_ARG: return "illegal argument";
    default: return "unknown error";
  }
}

// Due timers run first, since they may schedule new ones that change the wait. With capMs 1000, a
// timer due in 2 ms gives 2, and no timer at all gives 1000.
uint32_t runTimers(uint32_t capMs) {
  sys_check_timeouts();
  u32_t next = sys_timeouts_sleeptime();
  return next == SYS_TIMEOUTS_SLEEPTIME_INFINITE || next > capMs ? capMs : next;
}

Result<std::unique_ptr<Interface>> Interface::create(const std::vector<std::vector<uint8_t>>& addresses, int mtu,
                                                     Output output) {
  std::unique_ptr<Interface> in(new Interface());
  in->output_ = std::move(output);
  in->mtu_ = mtu;
  for (const auto& a : addresses) {
    // A second 4-byte address fails the first test because v4_ is set and the second by its size,
    // so it ends in the error.
    if (a.size() == 4 && !in->v4_) in->v4_ = a;
    else if (a.size() == 16 && !in->v6_) in->v6_ = a;
    else return Error::make("netstack: one IPv4 and one IPv6 address at most");
  }
  in->nif_ = std::make_unique<::netif>();
  std::memset(in->nif_.get(), 0, sizeof(::netif));
  ip4_addr_t addr, mask, gw;
  ip4_addr_set_zero(&addr);
  ip4_addr_set_zero(&gw);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  if (in->v4_) std::memcpy(&addr.addr, in->v4_->data(), 4);
  if (!netif_add(in->nif_.get(), &addr, &mask, &gw, in.get(), initNetif, ip_input))
    return Error::make("netstack: the interface could not be added");
  if (in->v6_) {
    ip6_addr_t a6;
    std::memcpy(a6.addr, in->v6_->data(), 16);
    ip6_addr_clear_zone(&a6);
    s8_t idx = -1;
    if (netif_add_ip6_address(in->nif_.get(), &a6, &idx) != ERR_OK) {
      netif_remove(in->nif_.get());
      return Error::make("netstack: the IPv6 address could not be added");
    }
    // A new address starts as tentative; marking it preferred lets lwIP use it as a source at
    // once.
    netif_ip6_addr_set_state(in->nif_.get(), idx, IP6_ADDR_PREFERRED);
  }
  netif_set_up(in->nif_.get());
  netif_set_link_up(in->nif_.get());
  return in;
}

Interface::~Interface() {
  if (nif_) netif_remove(nif_.get());
}

// The next packet reuses buf_, so the pointer given to output_ shows this packet only until then.
// The pbuf stays the caller's.
int8_t Interface::send(::pbuf* p) {
  buf_.resize(p->tot_len);
  if (pbuf_copy_partial(p, buf_.data(), p->tot_len, 0) != p->tot_len) return ERR_BUF;
  output_(buf_.data(), buf_.size());
  return ERR_OK;
}

void Interface::input(const uint8_t* packet, size_t len) {
  if (len == 0 || len > 0xFFFF) return;
  ::pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_POOL);
  if (!p) return;
  // On ERR_OK the stack owns the pbuf; otherwise it is still ours and is freed here.
  if (pbuf_take(p, packet, static_cast<u16_t>(len)) != ERR_OK || nif_->input(p, nif_.get()) != ERR_OK) pbuf_free(p);
}

const std::vector<uint8_t>* Interface::address(bool v6) const {
  const auto& a = v6 ? v6_ : v4_;
  return a ? &*a : nullptr;
}

}  // namespace qx::engine::netstack
