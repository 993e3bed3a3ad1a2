/*
 * Builds a small network out of two namespaces joined by a veth pair: a home side, and an internet
 * side that holds the server addresses and is home's default gateway. All of it is done by running
 * the ip command. The constructor reports failure through error_ instead of throwing, and the
 * destructor deletes both namespaces. Their names contain the process id, which lets a later run
 * find and remove those of a process that died.
 */
#include "engine/netns/netns_lab.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

namespace qx::engine::testing {

using qx::testing::Proc;
using qx::testing::RunResult;
using qx::testing::runProgram;

namespace {

// Keeps the names of several labs in one process apart.
std::atomic<int> counter{0};

RunResult ip(const std::vector<std::string>& args) { return runProgram("ip", args, {}, std::chrono::seconds(20)); }

// Namespaces of earlier test processes that died before removing theirs.
void removeLeftovers() {
  auto list = ip({"netns", "list"});
  static const std::regex ours(R"(^qx[hi](\d+)x\d+)");
  std::istringstream in(list.output);
  std::string line;
  while (std::getline(in, line)) {
    // For a line such as "qxh4242x0 (id: 1)", m[1] is the pid 4242 and m[0] the bare name that the
    // delete needs.
    std::smatch m;
    if (!std::regex_search(line, m, ours)) continue;
    int pid = std::atoi(m[1].str().c_str());
    // Signal 0 only asks whether the process exists. ESRCH alone means that it is gone; other
    // errors, such as a lack of permission, leave the namespace in place.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) ip({"netns", "del", m[0].str()});
  }
}

}  // namespace

std::string peersScript() {
  const char* src = std::getenv("QX_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/engine/netns/peers.py";
}

// An empty result means that a lab can be built. Creating and deleting a probe namespace tests the
// real ability, which being root doesn't guarantee, for example in a container.
std::string NetnsLab::unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  const std::string probe = "qxprobe" + std::to_string(::getpid());
  auto r = ip({"netns", "add", probe});
  if (r.status != 0) return "cannot make a network namespace: " + r.output;
  ip({"netns", "del", probe});
  if (::access("/dev/net/tun", F_OK) != 0) return "/dev/net/tun does not exist here";
  return "";
}

NetnsLab::NetnsLab(bool homeIsThisProcess) {
  removeLeftovers();
  // Process 4242 gets "4242x0" for its first lab, hence qxh4242x0 and qxv4242x0. Linux limits
  // interface names to 15 characters, so the veth prefixes have to stay short.
  const std::string id = std::to_string(::getpid()) + "x" + std::to_string(counter++);
  home = "qxh" + id;
  internet = "qxi" + id;
  homeVeth = "qxv" + id;
  const std::string inetVeth = "qxw" + id;
  // "attach" gives the namespace this process already runs in a name, so the steps below work the
  // same for both kinds of home.
  const std::vector<std::string> makeHome = homeIsThisProcess ? std::vector<std::string>{"netns", "attach", home,
                                                                                         std::to_string(::getpid())}
                                                              : std::vector<std::string>{"netns", "add", home};
  // The order matters: both namespaces exist before the veth that joins them, and links and
  // addresses are set before the default routes, whose gateway must be reachable. The /30 has just
  // two host addresses, .1 and .2. "nodad" skips duplicate address detection, so the IPv6
  // addresses are usable at once.
  const std::vector<std::vector<std::string>> steps = {
      makeHome,
      {"netns", "add", internet},
      {"link", "add", homeVeth, "netns", home, "type", "veth", "peer", "name", inetVeth, "netns", internet},
      {"-n", home, "link", "set", "lo", "up"},
      {"-n", home, "link", "set", homeVeth, "up"},
      {"-n", home, "addr", "add", "198.18.1.1/30", "dev", homeVeth},
      {"-n", home, "-6", "addr", "add", "fd18:1::1/64", "dev", homeVeth, "nodad"},
      {"-n", home, "route", "add", "default", "via", "198.18.1.2"},
      {"-n", home, "-6", "route", "add", "default", "via", "fd18:1::2"},
      {"-n", internet, "link", "set", "lo", "up"},
      {"-n", internet, "link", "set", inetVeth, "up"},
      {"-n", internet, "addr", "add", "198.18.1.2/30", "dev", inetVeth},
      {"-n", internet, "-6", "addr", "add", "fd18:1::2/64", "dev", inetVeth, "nodad"},
      {"-n", internet, "addr", "add", std::string(kServer) + "/32", "dev", "lo"},
      {"-n", internet, "addr", "add", std::string(kInfra) + "/32", "dev", "lo"},
      {"-n", internet, "-6", "addr", "add", std::string(kServer6) + "/128", "dev", "lo", "nodad"},
  };
  // Stops at the first failure and keeps the full command with its output. The constructor still
  // returns normally, so the destructor runs and removes whatever was made.
  for (const auto& s : steps) {
    auto r = ip(s);
    if (r.status != 0) {
      error_ = "ip";
      for (const auto& a : s) error_ += " " + a;
      error_ += ": " + r.output;
      return;
    }
  }
  // The veth's link-local address (and its local route) arrives a moment
  // after the link is up; routing snapshots are only comparable once it is there.
  for (int i = 0; i < 100; ++i) {
    // 100 tries 50 ms apart give the address at least 5 s to appear.
    if (ip({"-n", home, "-6", "route", "show", "table", "local"}).output.find("local fe80::") != std::string::npos)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "the veth of " + home + " got no link-local address";
}

NetnsLab::~NetnsLab() {
  ip({"netns", "del", home});
  ip({"netns", "del", internet});
}

RunResult NetnsLab::inHome(const std::vector<std::string>& cmd, std::chrono::milliseconds limit) const {
  std::vector<std::string> args{"netns", "exec", home};
  args.insert(args.end(), cmd.begin(), cmd.end());
  return runProgram("ip", args, {}, limit);
}

RunResult NetnsLab::inInternet(const std::vector<std::string>& cmd, std::chrono::milliseconds limit) const {
  std::vector<std::string> args{"netns", "exec", internet};
  args.insert(args.end(), cmd.begin(), cmd.end());
  return runProgram("ip", args, {}, limit);
}

std::unique_ptr<Proc> NetnsLab::startInHome(const std::vector<std::string>& cmd,
                                            const std::vector<std::string>& env) const {
  std::vector<std::string> args{"netns", "exec", home};
  args.insert(args.end(), cmd.begin(), cmd.end());
  return std::make_unique<Proc>("ip", args, env);
}

std::unique_ptr<Proc> NetnsLab::startInInternet(const std::vector<std::string>& cmd) const {
  std::vector<std::string> args{"netns", "exec", internet};
  args.insert(args.end(), cmd.begin(), cmd.end());
  return std::make_unique<Proc>("ip", args);
}

// Joins the rules and all routing tables of both IP families into one text, so that two snapshots
// can be compared as strings.
std::string NetnsLab::homeRouting() const {
  std::string out;
  for (const auto& args : std::vector<std::vector<std::string>>{{"-4", "rule"},
                                                                {"-6", "rule"},
                                                                {"-4", "route", "show", "table", "all"},
                                                                {"-6", "route", "show", "table", "all"}}) {
    std::vector<std::string> full{"-n", home};
    full.insert(full.end(), args.begin(), args.end());
    out += ip(full).output;
  }
  return out;
}

}  // namespace qx::engine::testing
