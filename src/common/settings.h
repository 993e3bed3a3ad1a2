// Every outside destination and fixed local address, each overridable from
// the environment so tests and the demo point them at loopback fixtures.
// Read at the moment of use: a test may set a variable before it starts a part.
#pragma once

#include <string>
#include <vector>

namespace qx {

// The raw variable, empty when unset.
std::string envOr(const char* name, const std::string& def = "");
// Comma-separated, blanks around items removed, empty items dropped.
std::vector<std::string> splitList(const std::string& s);

namespace settings {

// QX_WORKER_URL: control-plane base URL before any "worker_url".
std::string workerURL();
// QX_PROBE_URLS: the channel probe URLs, in order.
std::vector<std::string> probeURLs();
// QX_CHECK_URLS: the domestic and international 204 check URLs, in order.
std::vector<std::string> checkURLs();
// QX_DNS_UPSTREAMS: the DNS forwarder's upstreams (ip:port), in order.
std::vector<std::string> dnsUpstreams();
// QX_CLASH_API: host:port of the core control API.
std::string clashAPI();
// QX_PROXY_CHECK_ADDR: host:port the proxy-path check connects to.
std::string proxyCheckAddr();
// QX_CA_FILE: extra CA bundle trusted by every HTTPS client.
std::string caFile();
// QX_API_ORIGINS: extra browser origins allowed on the control API.
std::vector<std::string> apiOrigins();
// QX_WG_CONF_DIR: the kernel tunnel's configuration directory off Windows.
std::string wgConfDir(const std::string& rootDir);
// QX_WG_USERSPACE: "off" (any letter case, blanks ignored) keeps the switch
// loop off the core's user-space WireGuard endpoint, as older builds did.
bool wgUserspaceOff();

}  // namespace settings
}  // namespace qx
