// The control API on the document's controller address:
//   GET /version                          -> {"version": ...}
//   GET /connections                      -> live connections and byte totals
//   GET /proxies/{tag}/delay?timeout=&url= -> {"delay": ms} via that exit
#pragma once

#include <memory>
#include <optional>

#include "common/error.h"
#include "common/json.h"
#include "engine/options.h"
#include "engine/runtime/runtime.h"
#include "platform/net.h"

namespace qx {
class LimitedHttpServer;
}

namespace qx::engine {

class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  ControlServer(std::shared_ptr<Runtime> rt, ControllerOptions opts);
  ~ControlServer();

  Error start();
  void close();
  std::optional<net::Addr> localAddr() const { return bound_; }

 private:
  void routes();
  std::shared_ptr<Runtime> rt_;
  ControllerOptions opts_;
  std::unique_ptr<LimitedHttpServer> srv_;
  std::optional<net::Addr> bound_;
  std::atomic<bool> closed_{false};
};

// The "/connections" reply body.
Json connectionsJSON(const TrafficSnapshot& s);
// RFC 3339 in UTC with milliseconds: "2024-05-01T08:00:00.123Z".
std::string rfc3339(WallTime t);

}  // namespace qx::engine
