#include "support/test_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/net.h"

namespace qx::testing {

int freePort() {
  auto a = net::Addr::parse("127.0.0.1:0");
  auto s = net::tcpListen(a.value);
  if (!s.ok()) return 0;
  return s.value.localAddr().value.port();
}

std::string tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qxtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* d = mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

void writeFile(const std::string& path, const std::string& content, bool executable) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  if (executable) chmod(path.c_str(), 0755);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string binPath(const std::string& name) {
  const char* dir = std::getenv("QX_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

void copyWindowsProgram(const std::string& exe, const std::string& dir, const std::vector<std::string>& leaveOut) {
  namespace fs = std::filesystem;
  const fs::path from(exe);
  fs::copy_file(from, fs::path(dir) / from.filename());
  for (const auto& entry : fs::directory_iterator(from.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".dll" || std::find(leaveOut.begin(), leaveOut.end(), name) != leaveOut.end())
      continue;
    fs::copy_file(entry.path(), fs::path(dir) / name);
  }
}

Proc::Proc(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  platform::SpawnOptions opts;
  opts.extraEnv = env;
  auto r = platform::spawn(program, args, opts);
  if (!r.ok()) {
    startErr_ = r.err.message();
    return;
  }
  child_ = r.value;
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      long n = child_->readOutput(buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(mu_);
      out_.append(buf, static_cast<size_t>(n));
    }
    int st = child_->wait();
    std::lock_guard<std::mutex> l(mu_);
    status_ = st;
    eof_ = true;
  });
}

Proc::~Proc() {
  kill();
  if (reader_.joinable()) reader_.join();
}

std::string Proc::output() {
  std::lock_guard<std::mutex> l(mu_);
  return out_;
}

bool Proc::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (out_.find(text) != std::string::npos) return true;
      if (eof_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Proc::waitExit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (eof_) return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void Proc::kill() {
  if (child_) child_->kill();
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  Proc p(program, args, env);
  RunResult r;
  if (!p.started()) {
    r.output = p.startError();
    return r;
  }
  r.status = p.waitExit(limit);
  if (r.status == -1) p.kill();
  r.output = p.output();
  return r;
}

bool waitListening(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  auto addr = net::Addr::fromIP("127.0.0.1", static_cast<uint16_t>(port)).value;
  while (std::chrono::steady_clock::now() < end) {
    if (net::tcpConnect(addr, std::chrono::milliseconds(200)).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool waitControlApi(Proc& server, int port, std::chrono::milliseconds limit) {
  return server.waitFor("监听 127.0.0.1:" + std::to_string(port), limit) && waitListening(port, limit);
}

}  // namespace qx::testing
