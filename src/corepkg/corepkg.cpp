#include "corepkg/corepkg.h"

#include <openssl/sha.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "common/json.h"

namespace qx::corepkg {
namespace {

// Every number as its double value, so 1400 and 1400.0 and 1.4e3 agree.
void normaliseNumbers(Json& j) {
  if (j.is_number()) {
    j = Json(j.get<double>());
  } else if (j.is_structured()) {
    for (auto& e : j) normaliseNumbers(e);
  }
}

}  // namespace

template <class... A>
void Host::warnf(std::string_view format, const A&... args) {
  std::string text = fmt(format, args...);
  if (log_.Warn) log_.Warn(text);
  else std::fprintf(stderr, "[corepkg] WARN %s\n", text.c_str());
}

Host::~Host() { Stop(); }

void Host::stopLocked() {
  if (inst_ || cancelFn_) closeBounded(inst_, cancelFn_, "stop");
  inst_.reset();
  cancelFn_ = nullptr;
  aliveFn_ = nullptr;
  running_ = false;
  curFP_.clear();
}

void Host::setBuilder(Builder b) { builder_ = std::move(b); }
std::string Fingerprint(const std::string& document) {
  std::string canonical = document;
  auto parsed = parseJSON(document);
  if (parsed.ok()) {
    normaliseNumbers(parsed.value);
    canonical = marshalJSON(parsed.value);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string Host::FingerprintNow() {
  std::lock_guard<std::mutex> l(mu_);
  return curFP_;
}

void Host::closeBounded(std::shared_ptr<Core> instance, const std::function<void()>& cancel, const std::string& label) {
  if (cancel) cancel();
  if (!instance) return;
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Error err;
  };
  auto slot = std::make_shared<Slot>();
  // The closing thread owns the instance and the slot, so it can always
  // finish, even after nobody waits for it any more.
  std::thread([instance, slot] {
    Error e = instance->Close();
    std::lock_guard<std::mutex> l(slot->m);
    slot->err = e;
    slot->done = true;
    slot->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> l(slot->m);
  if (slot->cv.wait_for(l, closeTimeout, [&] { return slot->done; })) {
    if (slot->err && slot->err.message().find("already closed") == std::string::npos)
      warnf("内核关闭(%s)返回错误: %v", label, slot->err);
    return;
  }
  warnf(
      "内核关闭(%s)超过 %s 仍未返回, 已放弃等待 —— 多半是用户态 WireGuard 实现内部的锁顺序死锁; "
      "这个实例的 TUN 网卡和端口在本进程余下的生命里会一直被占着",
      label, std::chrono::duration_cast<Duration>(closeTimeout));
}

Result<Started> Host::Start(const std::string& document) {
  if (document.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return Error::make("empty config");
  if (document.size() > MaxConfigBytes) return errorf("config too large (>%d bytes)", MaxConfigBytes);
  if (!builder_) return Error::make("no proxy core is built into this program");
  auto ctx = std::make_shared<RunContext>();
  auto built = builder_(document, ctx);
  if (!built.ok()) {
    ctx->cancel();
    return built.err;
  }
  std::shared_ptr<Core> instance(std::move(built.value));
  auto cancel = [ctx] { ctx->cancel(); };
  if (Error e = instance->Start()) {
    closeBounded(instance, cancel, "start-failed");
    return e;
  }
  return Started{instance, cancel, [ctx] { return ctx->alive(); }, Fingerprint(document)};
}

StartResult Host::StartOnce(const std::string& document) {
  std::lock_guard<std::mutex> l(mu_);
  std::string fp = Fingerprint(document);
  if (inst_ && running_ && curFP_ == fp) {
    bool alive = aliveFn_ ? aliveFn_() : !verify_.Func;
    if (alive) return {true, "", fp};
  }
  stopLocked();
  auto started = Start(document);
  if (!started.ok()) return {false, started.err.message(), fp};
  Started s = std::move(started.value);
  if (verify_.Func) {
    auto [ok, reason] = verify_.Func(document);
    if (!ok) {
      closeBounded(s.instance, s.cancel, "verify-gate");
      return {false, fmt("内核启动后自检未通过: %s", reason), fp};
    }
  }
  if (!s.alive()) {
    closeBounded(s.instance, s.cancel, "probe-gate");
    return {false, "内核启动后立即退出 (context 已被取消, 通常是 TUN 网卡创建失败或某个 inbound 起不来)", fp};
  }
  inst_ = s.instance;
  cancelFn_ = s.cancel;
  aliveFn_ = s.alive;
  running_ = true;
  curFP_ = fp;
  return {true, "", fp};
}

void Host::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  stopLocked();
}

}  // namespace qx::corepkg
