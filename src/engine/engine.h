// The embedded proxy core. A host builds an instance from the serialised
// configuration document, starts it, asks whether it is still alive, and
// closes it:
//
//   auto inst = qx::engine::Instance::create(doc);   // decode + validate
//   if (!inst.ok()) ...                               // names the bad kind/tag
//   if (auto err = inst.value->start()) ...           // binds every listener or fails
//   inst.value->alive();                              // false after a fatal fault
//   inst.value->close();                              // prompt; ends every connection
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/registry.h"
#include "platform/net.h"

namespace qx::engine {

struct Hooks {
  // Receives each warning or error line of the engine's log, whatever its level.
  std::function<void(const std::string&)> warn;
};

class Instance {
 public:
  // Decodes and validates the document against the registry; no I/O yet.
  static Result<std::unique_ptr<Instance>> create(std::string_view document,
                                                  const Registry& registry = defaultRegistry(), Hooks hooks = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Opens the log and binds every inbound and the control API; on any
  // failure what was started is closed again and the error returned.
  Error start();
  // Stops listeners, ends connections and returns promptly. Safe to repeat.
  Error close();
  // True until the run context is cancelled: by cancel(), by close(), or by
  // a fatal fault of a running part (a listener that broke, say).
  bool alive() const;
  void cancel();

  // Where an inbound (by tag) and the control API listen, once started;
  // useful when the document asked for port 0.
  std::optional<net::Addr> inboundAddr(const std::string& tag) const;
  std::optional<net::Addr> controllerAddr() const;

 private:
  struct State;
  explicit Instance(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace qx::engine
