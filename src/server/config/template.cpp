#include "server/config/template.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/format.h"
#include "platform/platform.h"
#include "server/config/dns_injection.h"
#include "server/config/json_input.h"

namespace qx::server {

Result<std::string> readWholeFile(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Error::withCode(fmt("open %s: %s", path, std::strerror(errno)), errno);
  std::string data;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.append(buf, n);
    // A short read means end of file or a failure, and ferror tells them apart. A file of exactly
    // 65536 bytes takes a second pass that reads 0.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) {
    // fread need not set errno, so EIO stands in for zero.
    int code = errno ? errno : EIO;
    return Error::withCode(fmt("read %s: %s", path, std::strerror(code)), code);
  }
  return data;
}

Result<Json> loadTemplate(const std::string& rootDir, const std::string& dnsForwarderAddr) {
  std::string path = platform::joinPath(rootDir, templateFileName);
  auto text = readWholeFile(path);
  if (!text.ok()) return errorf("模板缺失: %s (%w)", path, text.err);
  auto doc = parseJSONObject(text.value);
  if (!doc.ok()) return errorf("模板解析失败: %s (%w)", path, doc.err);
  applyLocalDNSForwarderAt(doc.value, dnsForwarderAddr);
  return std::move(doc.value);
}

}  // namespace qx::server
