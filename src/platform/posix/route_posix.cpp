// Linux policy routing for full mode. The capture is a routing table of our
// own holding one default route through the adapter, and three rule levels:
//
//   kPriority     to <excluded prefix>            lookup main
//   kPriority+1   lookup main suppress_prefixlength 0   (everything but its default route)
//   kPriority+2   lookup kTable
//
// Local addresses are answered by the "local" table before any of these.
// Sockets bound to the physical interface find no route in kTable (its one
// route leaves by the adapter) and fall through to the main table's default.
// Everything with our priorities or our table is ours: that is what a run
// that was killed leaves behind, and what the next one removes.
#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <libmnl/libmnl.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "platform/posix/netlink.h"
#include "platform/route.h"

namespace qx::platform {

namespace {

constexpr uint32_t kTable = 20824;
// Takes 8800 to 8802. Lower numbers are consulted first, so these come before the system's main
// rule at 32766. clean() finds leftovers by these values and kTable, so changing either one
// strands what an earlier run left.
constexpr uint32_t kPriority = 8800;

struct Prefix {
  int family = AF_INET;
  // Network byte order; IPv4 fills the first four bytes.
  uint8_t ip[16] = {};
  int bits = 0;
};

bool parsePrefix(const std::string& text, Prefix* out) {
  auto slash = text.find('/');
  std::string ip = text.substr(0, slash);
  Prefix p;
  p.family = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (::inet_pton(p.family, ip.c_str(), p.ip) != 1) return false;
  int max = p.family == AF_INET6 ? 128 : 32;
  p.bits = max;
  if (slash != std::string::npos) {
    std::string b = text.substr(slash + 1);
    // Digits only and at most three, so stoi cannot throw; "/+8" is refused here and "/999" by the
    // range check below.
    if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) return false;
    p.bits = std::stoi(b);
    if (p.bits > max) return false;
  }
  *out = p;
  return true;
}

// type must not exceed the maxType that tb was built with, as the index is not checked.
uint32_t u32Attr(const std::vector<const nlattr*>& tb, uint16_t type, uint32_t fallback) {
  return tb[type] ? mnl_attr_get_u32(tb[type]) : fallback;
}

// Lists first and deletes afterwards, because both use the same socket and a request sent from
// inside the dump callback would mix its answer with the rest of the dump. Finding nothing is a
// success.
Error clean(netlink::Socket& nl) {
  // Rules: ours by priority or by table.
  std::vector<std::vector<uint8_t>> rules;
  netlink::Message list(RTM_GETRULE, 0);
  // AF_UNSPEC lists the IPv4 and IPv6 rules in one dump.
  list.header<fib_rule_hdr>()->family = AF_UNSPEC;
  if (auto err = nl.dump(list, [&](const nlmsghdr* nlh) {
        auto* h = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(nlh));
        auto tb = netlink::attributes(nlh, sizeof(fib_rule_hdr), FRA_MAX);
        uint32_t prio = u32Attr(tb, FRA_PRIORITY, 0);
        // The header's table field has only 8 bits, so the attribute with the full number comes
        // first.
        uint32_t table = u32Attr(tb, FRA_TABLE, h->table);
        // The payload is copied because nlh points into the receive buffer, which is reused for
        // the next datagram and gone after the dump.
        if ((prio >= kPriority && prio <= kPriority + 2) || table == kTable)
          rules.emplace_back(static_cast<const uint8_t*>(mnl_nlmsg_get_payload(nlh)),
                             static_cast<const uint8_t*>(mnl_nlmsg_get_payload(nlh)) + mnl_nlmsg_get_payload_len(nlh));
      }))
    return Error::wrap(fmt("list rules: %s", err.message()), err);
  for (const auto& payload : rules) {
    netlink::Message del(RTM_DELRULE, 0);
    del.appendRaw(payload.data(), payload.size());
    // A rule that vanished between listing and removal counts as removed.
    if (auto err = nl.request(del); err && err.code() != ENOENT)
      return Error::wrap(fmt("remove rule: %s", err.message()), err);
  }
  // Routes of our table (gone with the adapter, unless it still exists).
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<std::vector<uint8_t>> routes;
    netlink::Message rl(RTM_GETROUTE, 0);
    rl.header<rtmsg>()->rtm_family = static_cast<uint8_t>(family);
    if (auto err = nl.dump(rl, [&](const nlmsghdr* nlh) {
          auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
          auto tb = netlink::attributes(nlh, sizeof(rtmsg), RTA_MAX);
          if (u32Attr(tb, RTA_TABLE, r->rtm_table) == kTable)
            routes.emplace_back(static_cast<const uint8_t*>(mnl_nlmsg_get_payload(nlh)),
                                static_cast<const uint8_t*>(mnl_nlmsg_get_payload(nlh)) + mnl_nlmsg_get_payload_len(nlh));
        }))
      return Error::wrap(fmt("list routes: %s", err.message()), err);
    for (const auto& payload : routes) {
      netlink::Message del(RTM_DELROUTE, 0);
      del.appendRaw(payload.data(), payload.size());
      // ESRCH is the kernel's usual answer for a route that is no longer there.
      if (auto err = nl.request(del); err && err.code() != ESRCH && err.code() != ENOENT)
        return Error::wrap(fmt("remove route: %s", err.message()), err);
    }
  }
  return {};
}

Error addRule(netlink::Socket& nl, int family, uint32_t priority, uint32_t table, const Prefix* dst, bool suppress) {
  // With NLM_F_EXCL an identical rule fails with EEXIST instead of being added twice.
  netlink::Message m(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
  auto* h = m.header<fib_rule_hdr>();
  h->family = static_cast<uint8_t>(family);
  h->action = FR_ACT_TO_TBL;
  // Main (254) fits the 8-bit field. kTable does not: 20824 would be cut to 88, so the field stays
  // unspecified and FRA_TABLE below carries the number.
  h->table = static_cast<uint8_t>(table < 256 ? table : RT_TABLE_UNSPEC);
  if (dst) {
    h->dst_len = static_cast<uint8_t>(dst->bits);
    m.put(FRA_DST, dst->ip, family == AF_INET6 ? 16 : 4);
  }
  m.putU32(FRA_PRIORITY, priority);
  m.putU32(FRA_TABLE, table);
  if (suppress) m.putU32(FRA_SUPPRESS_PREFIXLEN, 0);
  return nl.request(m);
}

// A default route has no destination attribute and a prefix length of 0, which the zeroed header
// already provides.
Error addDefaultRoute(netlink::Socket& nl, int family, unsigned index) {
  netlink::Message m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  auto* r = m.header<rtmsg>();
  r->rtm_family = static_cast<uint8_t>(family);
  r->rtm_table = RT_TABLE_UNSPEC;
  r->rtm_protocol = RTPROT_BOOT;
  // An IPv4 route without a gateway has link scope; IPv6 does not use the field.
  r->rtm_scope = family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  r->rtm_type = RTN_UNICAST;
  m.putU32(RTA_TABLE, kTable);
  m.putU32(RTA_OIF, index);
  return nl.request(m);
}

class LinuxCapture final : public TrafficCapture {
 public:
  ~LinuxCapture() override {
    auto nl = netlink::Socket::open();
    // Nobody to tell here; the next start cleans up again before it adds anything.
    if (nl.ok()) (void)clean(*nl.value);
  }
};

}  // namespace

Result<std::string> defaultRouteInterface() {
  auto nl = netlink::Socket::open();
  if (!nl.ok()) return nl.err;
  for (int family : {AF_INET, AF_INET6}) {
    unsigned best = 0;
    uint32_t bestMetric = UINT32_MAX;
    netlink::Message m(RTM_GETROUTE, 0);
    m.header<rtmsg>()->rtm_family = static_cast<uint8_t>(family);
    if (auto err = nl.value->dump(m, [&](const nlmsghdr* nlh) {
          auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
          auto tb = netlink::attributes(nlh, sizeof(rtmsg), RTA_MAX);
          if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
          if (u32Attr(tb, RTA_TABLE, r->rtm_table) != RT_TABLE_MAIN) return;
          unsigned oif = u32Attr(tb, RTA_OIF, 0);
          if (!oif && tb[RTA_MULTIPATH]) {  // the first path of a multipath route
            auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(tb[RTA_MULTIPATH]));
            if (mnl_attr_get_payload_len(tb[RTA_MULTIPATH]) >= sizeof(rtnexthop))
              oif = static_cast<unsigned>(nh->rtnh_ifindex);
          }
          uint32_t metric = u32Attr(tb, RTA_PRIORITY, 0);
          if (oif && metric < bestMetric) {
            best = oif;
            bestMetric = metric;
          }
        }))
      return Error::wrap(fmt("default route: %s", err.message()), err);
    if (best) {
      char name[IF_NAMESIZE] = {};
      if (!::if_indextoname(best, name)) return Error::make(fmt("default route: interface %d has no name", best));
      return std::string(name);
    }
  }
  return std::string();
}

Result<std::unique_ptr<TrafficCapture>> captureTraffic(const CaptureOptions& opts) {
  unsigned index = ::if_nametoindex(opts.adapter.c_str());
  if (index == 0) return Error::make(fmt("auto_route: no adapter %q", opts.adapter));
  // The whole list is parsed before the kernel is touched, so a bad entry leaves routing as it
  // was.
  std::vector<Prefix> excluded;
  for (const auto& e : opts.exclude) {
    Prefix p;
    if (!parsePrefix(e, &p)) return Error::make(fmt("auto_route: %q is not an address prefix", e));
    excluded.push_back(p);
  }
  auto nl = netlink::Socket::open();
  if (!nl.ok()) return Error::wrap(fmt("auto_route: %s", nl.err.message()), nl.err);
  // Leftover rules would make the exclusive additions below fail with EEXIST.
  if (auto err = clean(*nl.value)) return Error::wrap(fmt("auto_route: clean up: %s", err.message()), err);
  auto capture = std::make_unique<LinuxCapture>();  // from here on a failure takes back what was added
  for (int family : {AF_INET, AF_INET6}) {
    if ((family == AF_INET && !opts.ipv4) || (family == AF_INET6 && !opts.ipv6)) continue;
    const char* fam = family == AF_INET ? "ipv4" : "ipv6";
    // Nothing consults kTable until the kPriority+2 rule exists. That rule goes in last, so within
    // a family traffic is diverted only after the route and the exclusions are in place.
    if (auto err = addDefaultRoute(*nl.value, family, index))
      return Error::wrap(fmt("auto_route: %s route through %s: %s", fam, opts.adapter, err.message()), err);
    for (const auto& p : excluded) {
      if (p.family != family) continue;
      // The same prefix may be listed twice; one rule is enough.
      if (auto err = addRule(*nl.value, family, kPriority, RT_TABLE_MAIN, &p, false); err && err.code() != EEXIST)
        return Error::wrap(fmt("auto_route: %s exclusion rule: %s", fam, err.message()), err);
    }
    if (auto err = addRule(*nl.value, family, kPriority + 1, RT_TABLE_MAIN, nullptr, true))
      return Error::wrap(fmt("auto_route: %s rule: %s", fam, err.message()), err);
    if (auto err = addRule(*nl.value, family, kPriority + 2, kTable, nullptr, false))
      return Error::wrap(fmt("auto_route: %s rule: %s", fam, err.message()), err);
  }
  return std::unique_ptr<TrafficCapture>(std::move(capture));
}

}  // namespace qx::platform
