#include "engine/engine.h"

#include <mutex>
#include <vector>

#include "common/format.h"
#include "engine/controlapi/server.h"
#include "engine/inbound/inbound.h"
#include "engine/options.h"
#include "engine/runtime/runtime.h"
#include "platform/route.h"

namespace qx::engine {

namespace {
// How long close() waits for connection threads after waking them. They end
// within milliseconds unless stuck in something no socket shutdown reaches
// (a system name lookup); those finish on their own later.
constexpr std::chrono::milliseconds kCloseWait{2000};
// With "auto_detect_interface" (or "default_interface") every exit without
// an interface of its own leaves by the one that held the default route
// before the adapter took the traffic, and tun inbounds that capture the
// traffic keep the exits' servers out of the adapter: nothing loops.
Error keepExitsOffTheAdapter(Options& o) {
  std::string iface = o.defaultInterface;
  if (iface.empty() && o.autoDetectInterface) {
    auto d = platform::defaultRouteInterface();
    if (!d.ok()) return Error::wrap(fmt("route.auto_detect_interface: %s", d.err.message()), d.err);
    iface = d.value;
    if (iface.empty())
      o.warnings.push_back("route.auto_detect_interface: no default route, the exits follow the routing table");
  }
  if (!iface.empty()) {
    for (auto& e : o.outbounds)
      if (e.bindInterface.empty()) e.bindInterface = iface;
    for (auto& d : o.dnsServers) d.bindInterface = iface;
  }
  for (auto& in : o.inbounds) {
    if (in.kind != "tun" || !in.autoRoute) continue;
    if (iface.empty())
      o.warnings
          .push_back(fmt("inbound/tun[%s]: auto_route without an interface for the exits (route.auto_detect_interface "
                         "or default_interface): their own traffic may enter the adapter again",
                         in.tag));
    for (const auto& e : o.outbounds)
      if (!e.server.empty()) in.exitServers.push_back(e.server);
  }
  return {};
}

}  // namespace

// The options stay here after create() because start() still logs their warnings and services. mu
// guards started and closed; rt is shared with the inbounds and the control API.
struct Instance::State {
  Options opts;
  std::shared_ptr<Runtime> rt;
  std::vector<std::shared_ptr<Inbound>> inbounds;
  std::shared_ptr<ControlServer> control;
  std::mutex mu;
  bool started = false;
  bool closed = false;
};

Instance::Instance(std::unique_ptr<State> st) : st_(std::move(st)) {}

Instance::~Instance() { (void)close(); }  // a destructor has no one to tell

Result<std::unique_ptr<Instance>> Instance::create(std::string_view document, const Registry& registry, Hooks hooks) {
  auto opts = decodeOptions(document, registry);
  if (!opts.ok()) return opts.err;
  auto st = std::make_unique<State>();
  st->opts = std::move(opts.value);
  if (auto err = keepExitsOffTheAdapter(st->opts)) return err;
  st->rt = std::make_shared<Runtime>(st->opts.log, std::move(hooks.warn));
  for (const auto& o : st->opts.outbounds) {
    auto out = makeOutbound(o);
    if (!out.ok()) return out.err;
    if (!o.tag.empty()) st->rt->outbounds.emplace(o.tag, std::move(out.value));
  }
  std::vector<std::unique_ptr<dns::Server>> servers;
  Runtime* rt = st->rt.get();
  for (const auto& d : st->opts.dnsServers) {
    auto s = dns::makeServer(d, [rt](const std::string& tag) { return rt->outbound(tag); });
    if (!s.ok()) return s.err;
    servers.push_back(std::move(s.value));
  }
  st->rt->resolver = std::make_unique<dns::Resolver>(std::move(servers), st->opts.dnsFinal);
  for (auto& [tag, out] : st->rt->outbounds) {
    out->useResolver(st->rt->resolver.get());
    out->attachLogger(&st->rt->logger);
  }
  st->rt->router = route::Router(st->opts.rules, st->opts.finalTag);
  for (const auto& in : st->opts.inbounds) {
    auto ib = makeInbound(in, st->rt);
    if (!ib.ok()) return ib.err;
    st->inbounds.push_back(std::move(ib.value));
  }
  if (st->opts.controller.enabled) st->control = std::make_shared<ControlServer>(st->rt, st->opts.controller);
  return std::unique_ptr<Instance>(new Instance(std::move(st)));
}

Error Instance::start() {
  std::unique_lock<std::mutex> l(st_->mu);
  if (st_->closed) return Error::make("instance already closed");
  if (st_->started) return Error::make("instance already started");
  st_->started = true;
  auto& rt = *st_->rt;
  if (auto err = rt.logger.open()) return err;
  for (const auto& w : st_->opts.warnings) rt.logger.warnf("%s", w);
  for (const auto& s : st_->opts.services)
    rt.logger.warnf("service/%s[%s]: not implemented yet, ignored", s.kind, s.tag);
  if (auto* d = rt.resolver->defaultServer())
    rt.logger.infof("dns: %d servers, names resolved through dns/%s[%s]", st_->opts.dnsServers.size(), d->kind(),
                    d->tag());

  Error err;
  for (auto& in : st_->inbounds) {
    if ((err = in->start())) break;
  }
  if (!err && st_->control) err = st_->control->start();
  if (err) {
    rt.logger.errorf("start: %s", err.message());
    l.unlock();
    (void)close();  // the start's own error is the one to report
    return err;
  }
  rt.logger.infof("engine started: %d inbounds, %d exits, %d rules, final %s", st_->inbounds.size(),
                  rt.outbounds.size(), rt.router.rules().size(), rt.router.finalTag());
  return {};
}

Error Instance::close() {
  std::lock_guard<std::mutex> l(st_->mu);
  if (st_->closed) return {};
  st_->closed = true;
  auto& rt = *st_->rt;
  rt.closing.store(true);
  rt.cancelled.store(true);
  for (auto& in : st_->inbounds) in->close();
  if (st_->control) st_->control->close();
  rt.interrupter.interruptAll();
  for (auto& [tag, out] : rt.outbounds) out->closeDevice();
  const bool idle = rt.workers.waitIdle(kCloseWait);
  if (!idle)
    rt.logger.warnf("close: %d threads still busy after %s, left to finish on their own", rt.workers.active(),
                    kCloseWait);
  // The idle workers end now; they are waited for, so none is still exiting
  // when the process ends after this close.
  rt.workers.releaseIdle(idle ? kCloseWait : std::chrono::milliseconds(0));
  if (st_->started) rt.logger.infof("engine closed");
  rt.logger.close();
  return {};
}

// Takes no lock, so it does not block behind a start() or close() in progress.
bool Instance::alive() const { return !st_->rt->cancelled.load(); }

// Only raises the flag: listeners and connections stay until close(), which still does its full
// work afterwards.
void Instance::cancel() { st_->rt->cancelled.store(true); }

std::optional<net::Addr> Instance::inboundAddr(const std::string& tag) const {
  for (const auto& in : st_->inbounds)
    if (in->tag() == tag) return in->localAddr();
  return std::nullopt;
}

std::optional<net::Addr> Instance::controllerAddr() const {
  return st_->control ? st_->control->localAddr() : std::nullopt;
}

}  // namespace qx::engine
