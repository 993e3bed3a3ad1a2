/*
 * Starts and supervises child programs, lists network interfaces, searches PATH and writes
 * owner-only files through direct POSIX calls. spawn() puts a program in its own process group
 * with its output on one pipe, then hands the pid and the read end to a PosixChild, which owns
 * both from then on. Returned errors carry the system's error number next to its text.
 * writePrivateFile() makes no directories, so createPrivateDir() has to come first when the target
 * directory may be missing.
 */
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/format.h"
#include "platform/platform.h"

// POSIX leaves this declaration to the program; mergedEnv() walks the array up to its null entry.
extern char** environ;

namespace qx::platform {

Result<std::string> executablePath() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error::withCode(fmt("readlink /proc/self/exe: %s", errnoText(errno)), errno);
  return std::string(buf, static_cast<size_t>(n));
}

bool isElevated() { return geteuid() == 0; }

// POSIX streams never translate newlines and terminals take UTF-8 as is.
void prepareStdio() {}

// OpenSSL's default locations are the system's store here.
std::vector<std::string> systemRootCertificates() { return {}; }

int processId() { return static_cast<int>(getpid()); }

namespace {

// Owns the read end of the pipe and the duty to reap the child. mu_ guards the reaping and
// status_, while kill() goes by reaped_ alone.
class PosixChild final : public Child {
 public:
  PosixChild(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  ~PosixChild() override {
    if (fd_ >= 0) close(fd_);
    std::lock_guard<std::mutex> l(mu_);
    // A child nobody waited for is killed with its group and then reaped, so no zombie stays
    // behind.
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const override { return static_cast<int>(pid_); }
  long readOutput(char* buf, size_t len) override {
    // A signal handler may interrupt the read, which is retried. The result is 0 only once every
    // process holding the write end has closed it, the child's own children included.
    for (;;) {
      ssize_t n = ::read(fd_, buf, len);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }
  int wait() override {
    // The lock is held while blocked, so a second caller waits here and then gets the stored
    // status; waitpid can collect a child only once.
    std::lock_guard<std::mutex> l(mu_);
    if (reaped_) return status_;
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // An exit code passes through unchanged; a death by SIGKILL (9) becomes 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1;
    return status_;
  }
  void kill() override {
    // No lock: wait() may hold it while blocked. A pid is not reused before
    // it is reaped, and reaping happens only in wait().
    // The child leads its own process group: a script's children go too,
    // so nothing keeps the output pipe open after a kill.
    if (!reaped_.load()) ::kill(-pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  int fd_;
  std::mutex mu_;
  // Atomic because kill() reads it without taking mu_.
  std::atomic<bool> reaped_{false};
  int status_ = 0;
};

// One entry per name, in order of first appearance, with the last value winning. PATH=/bin in the
// environment and PATH=/opt in extra give a single PATH=/opt in the old position.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    auto eq = entry.find('=');
    // With no '=' in the entry, eq is npos and the whole entry serves as the name.
    std::string name = entry.substr(0, eq);
    if (!env.count(name)) order.push_back(name);
    env[name] = entry;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& e : extra) put(e);
  std::vector<std::string> out;
  for (const auto& n : order) out.push_back(env[n]);
  return out;
}

}  // namespace

Result<std::shared_ptr<Child>> spawn(const std::string& program, const std::vector<std::string>& args,
                                     const SpawnOptions& opts) {
  int pipefd[2];
  // Close-on-exec keeps both ends out of other children started meanwhile. The dup2 copies at 1
  // and 2 lack the flag, so this child keeps just those.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Error::withCode(fmt("pipe: %s", errnoText(errno)), errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads end of file at once instead of taking the parent's input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);

  std::vector<std::string> argv0{program};
  argv0.insert(argv0.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers, like those in envp, point into the string vectors, which must stay unchanged
  // until posix_spawnp returns.
  for (auto& a : argv0) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envStrings = mergedEnv(opts.extraEnv);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid; PosixChild signals -pid_ and relies on
  // that.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  // The error number is the return value here; errno is not used.
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's copy of the write end has to go, or readOutput() would never see the end of
  // output.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    if (rc == ENOENT) return Error::withCode(fmt("exec: %q: executable file not found in $PATH", program), rc);
    return Error::withCode(fmt("exec: %q: %s", program, errnoText(rc)), rc);
  }
  return std::shared_ptr<Child>(std::make_shared<PosixChild>(pid, pipefd[0]));
}

std::string errnoText(int code) {
  std::string s = std::strerror(code);
  // Lowers the first letter unless a second capital follows: "Connection refused" becomes
  // "connection refused", but a leading acronym stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::filesystem::path fsPath(const std::string& utf8) { return std::filesystem::path(utf8); }
std::string pathText(const std::filesystem::path& p) { return p.string(); }

std::string dirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // The root's slash is kept: "/etc" gives "/", not an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::vector<Adapter> listAdapters() { return enumerateAdapters().value; }

Result<std::vector<Adapter>> enumerateAdapters() {
  std::vector<Adapter> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error::withCode(fmt("getifaddrs: %s", errnoText(errno)), errno);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    Adapter* ad = nullptr;
    // getifaddrs returns an entry per address, so entries with the same name are merged. The
    // pointer is looked up anew each time because push_back may move the elements.
    for (auto& x : out)
      if (x.name == a->ifa_name) ad = &x;
    if (!ad) {
      out.push_back(Adapter{a->ifa_name, (a->ifa_flags & IFF_UP) != 0, {}});
      ad = &out.back();
    }
    // ifa_addr is null for an interface without an address; it is still listed, with no IPv4 text.
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, ip, sizeof ip);
      ad->ipv4.push_back(ip);
    }
  }
  freeifaddrs(list);
  return out;
}

std::string findInSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry means the current directory.
    std::string candidate = joinPath(dir.empty() ? "." : dir, name);
    struct stat st {};
    // Directories can pass the X_OK test too, so the regular-file check is needed.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

// Only the last directory gets mode 0700; missing parents are made with the default mode.
Error createPrivateDir(const std::string& path) {
  std::error_code ec;
  std::string parent = dirName(path);
  if (parent != "." && parent != "/") std::filesystem::create_directories(parent, ec);
  if (ec) return Error::withCode(fmt("mkdir %s: %s", parent, ec.message()), ec.value());
  if (mkdir(path.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return Error::withCode(fmt("mkdir %s: %s", path, errnoText(errno)), errno);
  // An existing directory is narrowed to its owner; anything else in its
  // place (a file, a link) is refused rather than written through.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Error::withCode(fmt("stat %s: %s", path, errnoText(errno)), errno);
  if (!S_ISDIR(st.st_mode)) return Error::withCode(fmt("mkdir %s: %s", path, errnoText(ENOTDIR)), ENOTDIR);
  if (chmod(path.c_str(), 0700) != 0) return Error::withCode(fmt("chmod %s: %s", path, errnoText(errno)), errno);
  return {};
}

Error writePrivateFile(const std::string& path, const std::string& data) {
  // A leftover (file or link) is removed so the new file is ours from its
  // first byte: O_EXCL never opens something that already exists.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error::withCode(fmt("open %s: %s", path, errnoText(errno)), errno);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::withCode(fmt("open %s: %s", path, errnoText(errno)), errno);
  Error err;
  // The umask may have taken bits from the mode given to open, so it is set again exactly.
  if (fchmod(fd, 0600) != 0) err = Error::withCode(fmt("chmod %s: %s", path, errnoText(errno)), errno);
  size_t done = 0;
  // write may accept only part of the data; done marks where the next call continues.
  while (!err && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = Error::withCode(fmt("write %s: %s", path, errnoText(errno)), errno);
    else done += static_cast<size_t>(n);
  }
  // close can report a write error that was delayed. An earlier error is kept, and a file that
  // failed at any step is removed below.
  if (close(fd) != 0 && !err) err = Error::withCode(fmt("close %s: %s", path, errnoText(errno)), errno);
  if (err) unlink(path.c_str());
  return err;
}

std::string aclToolPath() { return "icacls"; }

std::string machineTunnelConfDir() { return ""; }

}  // namespace qx::platform
