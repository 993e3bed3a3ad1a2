// Requests to the running core's control API: its base address, the escapes
// its URLs need, and the live connection list several monitors read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::server {

// "http://" + the configured control API address.
std::string coreAPIBase();

// Escapes for one path segment and for a query value, as the core decodes them.
std::string pathEscape(std::string_view s);
std::string queryEscape(std::string_view s);

// One live connection as the core lists it (only the members read here).
struct CoreConn {
  std::string id;
  bool hasChains = false;  // "chains" present and not null
  std::vector<std::string> chains;
  int64_t upload = 0, download = 0;
  std::string rule, start;
  std::string destinationIP, destinationPort, sourceIP, sourcePort;
};

// Decodes a connection list reply; none when the body is not such a list.
std::optional<std::vector<CoreConn>> parseCoreConnections(std::string_view body);
// A connection's outbound chain as log lines and samples show it: "a>b>c".
std::string joinChains(const std::vector<std::string>& chains);

// What the monitors ask the running core; tests give a fake one.
class CoreAPI {
 public:
  virtual ~CoreAPI() = default;
  // The live connections; none when they cannot be had.
  virtual std::optional<std::vector<CoreConn>> fetchCoreConnections() const = 0;
  // One delay test of tag against probeURL: (true, delay) only for a passing
  // test with a delay above 0.
  virtual std::pair<bool, long long> probeChannelOnce(const std::string& tag, long long timeoutMS,
                                                      const std::string& probeURL) const = 0;
};

// The core's control API over HTTP at coreAPIBase(), read at each request.
class CoreControlAPI final : public CoreAPI {
 public:
  // GET /connections: none on a transport failure, a status other than 200
  // or an undecodable body.
  std::optional<std::vector<CoreConn>> fetchCoreConnections() const override;
  // GET /proxies/{tag}/delay: a pass is a 200 reply whose "delay" is an integer above 0.
  std::pair<bool, long long> probeChannelOnce(const std::string& tag, long long timeoutMS,
                                              const std::string& probeURL) const override;
};

}  // namespace qx::server
