// The host of a proxy-core instance (the backend owns one): starts it from a
// serialised document, reuses it while the same document runs, gates every
// fresh start behind verification and a liveness probe, and closes it with a
// time limit because a close can hang.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qx::corepkg {

inline constexpr size_t MaxConfigBytes = 4194304;
inline constexpr std::chrono::seconds closeTimeout{5};

// A running proxy-core instance.
class Core {
 public:
  virtual ~Core() = default;
  virtual Error Close() = 0;
  virtual Error Start() = 0;
};

// The run context of one instance: cancelled by the host on stop, or by the
// instance itself on a fatal fault.
class RunContext {
 public:
  // The instance ties its own fault state and shutdown to this context.
  // Called by the builder, before the context is shared with other threads.
  void bind(std::function<bool()> instanceAlive, std::function<void()> cancelInstance) {
    instanceAlive_ = std::move(instanceAlive);
    cancelInstance_ = std::move(cancelInstance);
  }
  void cancel() {
    cancelled_.store(true);
    if (cancelInstance_) cancelInstance_();
  }
  // Non-blocking: false once cancelled here or by a fatal fault of the instance.
  bool alive() const { return !cancelled_.load() && (!instanceAlive_ || instanceAlive_()); }

 private:
  std::atomic<bool> cancelled_{false};
  std::function<bool()> instanceAlive_;
  std::function<void()> cancelInstance_;
};

// Decodes the document within the run context and builds an instance; the
// error text is the core's own.
using Builder = std::function<Result<std::unique_ptr<Core>>(const std::string& document, std::shared_ptr<RunContext>)>;

struct VerifyHooks {
  std::function<std::pair<bool, std::string>(const std::string& document)> Func;
};
struct LogHooks {
  std::function<void(const std::string&)> Warn;
};

// 16 lower-case hex digits of the SHA-256 of the canonical JSON (raw bytes
// when the document is not JSON).
std::string Fingerprint(const std::string& document);

struct Started {
  std::shared_ptr<Core> instance;
  std::function<void()> cancel;
  std::function<bool()> alive;
  std::string fingerprint;
};

struct StartResult {
  bool ok = false;
  std::string error;
  std::string fingerprint;
};

// The host of one proxy-core instance: the running instance, its
// fingerprint, the builder and the hooks. Its end stops the instance.
class Host {
 public:
  Host() = default;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The builder and the hooks are set before the first start, while no
  // other thread uses the host.
  void setBuilder(Builder b);
  VerifyHooks& verifyHooks() { return verify_; }
  LogHooks& logHooks() { return log_; }

  std::string FingerprintNow();

  // Builds and starts one instance; does not touch the running one.
  Result<Started> Start(const std::string& document);
  // The only way the backend starts the core.
  StartResult StartOnce(const std::string& document);
  void Stop();

  // Closes an instance within closeTimeout; a close that does not return is
  // abandoned to its own thread, which holds only the instance.
  void closeBounded(std::shared_ptr<Core> instance, const std::function<void()>& cancel, const std::string& label);

 private:
  template <class... A>
  void warnf(std::string_view format, const A&... args);
  void stopLocked();

  std::mutex mu_;  // serialises StartOnce, Stop and FingerprintNow
  std::shared_ptr<Core> inst_;
  std::function<void()> cancelFn_;
  std::function<bool()> aliveFn_;
  bool running_ = false;
  std::string curFP_;

  Builder builder_;
  VerifyHooks verify_;
  LogHooks log_;
};

}  // namespace qx::corepkg
