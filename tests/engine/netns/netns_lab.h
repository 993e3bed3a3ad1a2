// Two private network namespaces joined by a veth pair, for tests with real
// traffic through the virtual adapter:
//
//   home      the machine under test: the adapter, the engine, the clients.
//             198.18.1.1/30 and fd18:1::1/64 on its veth, default routes
//             through the other end.
//   internet  the servers, on addresses of its loopback (198.18.7.1,
//             198.18.8.1 and 2001:db8:7::1) that home reaches only by its
//             default route.
//
// Names carry the process id and a counter, so tests run side by side;
// the destructor removes both namespaces (and with them the veth pair),
// and a new lab first removes those whose process is gone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qx::engine::testing {

class NetnsLab {
 public:
  static constexpr const char* kServer = "198.18.7.1";
  static constexpr const char* kServer6 = "2001:db8:7::1";
  static constexpr const char* kHomeAddr = "198.18.1.1";
  // Where the exits' servers and the DNS server are (a second address, so the
  // capture's exclusion of exit servers does not cover kServer).
  static constexpr const char* kInfra = "198.18.8.1";

  // Why namespaces cannot be made here ("" when they can).
  static std::string unavailable();

  // homeIsThisProcess: the calling process's own namespace becomes "home"
  // (named for the commands; it goes with the process, not with the lab).
  explicit NetnsLab(bool homeIsThisProcess = false);
  ~NetnsLab();
  const std::string& error() const { return error_; }

  // A command run inside one of the namespaces.
  qx::testing::RunResult inHome(const std::vector<std::string>& cmd,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  qx::testing::RunResult inInternet(const std::vector<std::string>& cmd,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // A long-running process inside one of the namespaces.
  std::unique_ptr<qx::testing::Proc> startInHome(const std::vector<std::string>& cmd,
                                                 const std::vector<std::string>& env = {}) const;
  std::unique_ptr<qx::testing::Proc> startInInternet(const std::vector<std::string>& cmd) const;
  // Home's routing as text: rules and every table of both families.
  std::string homeRouting() const;

  std::string home, internet, homeVeth;

 private:
  std::string error_;
};

// The path of the test peers script.
std::string peersScript();

}  // namespace qx::engine::testing
