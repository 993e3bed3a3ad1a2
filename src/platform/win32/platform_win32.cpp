// Windows side of the platform layer.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <wincrypt.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/format.h"
#include "platform/platform.h"

namespace qx::platform {
namespace {

// Converts between the UTF-8 text used by callers and the wide strings of the Windows API, and
// builds process, certificate, adapter, path and private file services on that. Paths and names
// pass through widen on the way in and narrow on the way out, so names outside the system code
// page survive. spawn joins a pipe, a suspended process and a job object, then hands their handles
// to a WinChild, which ends the process and closes them. The private directory and file functions
// share one helper that turns an access list in text form into security attributes. Failures
// mostly come back as an Error with the Windows code, its text made by errnoText.
std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  // The conversion call fails on a length of zero, so empty text is answered here. With the length
  // given explicitly no terminator is written or counted.
  if (w.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Quotes one argument the way the C runtime splits a command line.
std::wstring quoteArg(const std::wstring& arg) {
  // Plain arguments go through unchanged. An empty one must still be quoted, or it would vanish
  // from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Before a quote, the backslashes are doubled and one more escapes the quote itself: a\"b c
      // becomes "a\\\"b c".
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      // Backslashes before any other character are literal and stay as they are, so the ones
      // inside a path are not doubled.
      out.append(backslashes, L'\\');
      out.push_back(arg[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

class WinChild final : public Child {
 public:
  WinChild(HANDLE process, HANDLE job, HANDLE readPipe, DWORD pid)
      : process_(process), job_(job), read_(readPipe), pid_(pid) {}
  ~WinChild() override {
    kill();
    if (read_) CloseHandle(read_);
    if (job_) CloseHandle(job_);
    if (process_) CloseHandle(process_);
  }
  int pid() const override { return static_cast<int>(pid_); }
  long readOutput(char* buf, size_t len) override {
    DWORD got = 0;
    if (!ReadFile(read_, buf, static_cast<DWORD>(len), &got, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(got);
  }
  int wait() override {
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }
  void kill() override {
    // The job holds everything the child started.
    if (job_) TerminateJobObject(job_, 1);
    else TerminateProcess(process_, 1);
  }

 private:
  HANDLE process_, job_, read_;
  DWORD pid_;
};

}  // namespace

Result<std::string> executablePath() {
  // 32768 characters is about the longest path Windows supports, so long paths fit without a
  // retry.
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return Error::withCode("GetModuleFileName failed", static_cast<int>(GetLastError()));
  buf.resize(n);
  return narrow(buf);
}

bool isElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  CloseHandle(token);
  // A failed query counts as not elevated.
  return ok && elevation.TokenIsElevated != 0;
}

int processId() { return static_cast<int>(GetCurrentProcessId()); }

void prepareStdio() {
  // Text mode would turn every "\n" into "\r\n": output must match byte for byte.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Messages are UTF-8; the console's default code page would garble them.
  SetConsoleOutputCP(CP_UTF8);
}

std::vector<std::string> systemRootCertificates() {
  std::vector<std::string> out;
  // The current user's view of the ROOT store also includes the roots installed for the whole
  // machine.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (!store) return out;
  // Each enumeration call frees the context passed to it, so the loop frees none itself. The
  // certificate bytes are therefore copied out before the next step.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
    if (c->dwCertEncodingType & X509_ASN_ENCODING)
      out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

std::string errnoText(int code) {
  char buf[512] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  if (s.empty()) s = std::strerror(code);
  return s;
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

Result<std::shared_ptr<Child>> spawn(const std::string& program, const std::vector<std::string>& args,
                                     const SpawnOptions& opts) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readPipe = nullptr, writePipe = nullptr;
  if (!CreatePipe(&readPipe, &writePipe, &sa, 0))
    return Error::withCode("CreatePipe failed", static_cast<int>(GetLastError()));
  SetHandleInformation(readPipe, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  std::wstring cmd = quoteArg(widen(program));
  for (const auto& a : args) cmd += L" " + quoteArg(widen(a));

  // Environment block: this process's variables with the extras applied.
  std::wstring envBlock;
  if (!opts.extraEnv.empty()) {
    LPWCH cur = GetEnvironmentStringsW();
    std::vector<std::wstring> vars;
    for (LPWCH p = cur; p && *p; p += wcslen(p) + 1) vars.emplace_back(p);
    FreeEnvironmentStringsW(cur);
    for (const auto& e : opts.extraEnv) {
      std::wstring we = widen(e);
      std::wstring name = we.substr(0, we.find(L'=') + 1);
      bool replaced = false;
      for (auto& v : vars)
        if (_wcsnicmp(v.c_str(), name.c_str(), name.size()) == 0) v = we, replaced = true;
      if (!replaced) vars.push_back(we);
    }
    for (const auto& v : vars) envBlock += v + L'\0';
    envBlock += L'\0';
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writePipe;
  si.hStdError = writePipe;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | (envBlock.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT);
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags,
                           envBlock.empty() ? nullptr : envBlock.data(), nullptr, &si, &pi);
  DWORD startErr = GetLastError();
  CloseHandle(writePipe);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(readPipe);
    if (startErr == ERROR_FILE_NOT_FOUND)
      return Error::withCode(fmt("exec: %q: executable file not found in %%PATH%%", program), static_cast<int>(startErr));
    return Error::withCode(fmt("exec: %q: %s", program, errnoText(static_cast<int>(startErr))),
                           static_cast<int>(startErr));
  }
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      CloseHandle(job);
      job = nullptr;
    }
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return std::shared_ptr<Child>(std::make_shared<WinChild>(pi.hProcess, job, readPipe, pi.dwProcessId));
}

// Goes through wide characters because a path built from a narrow string would be read in the
// system code page, not as UTF-8.
std::filesystem::path fsPath(const std::string& utf8) { return std::filesystem::path(widen(utf8)); }
std::string pathText(const std::filesystem::path& p) { return narrow(p.wstring()); }

// Accepts both kinds of slash: "C:\a\b" gives "C:\a", "\x" gives "\", and a bare file name gives
// ".".
std::string dirName(const std::string& path) {
  auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + "\\" + name;
}

// Drops the error. A caller that must tell a failed query from a machine without adapters uses
// enumerateAdapters.
std::vector<Adapter> listAdapters() { return enumerateAdapters().value; }

Result<std::vector<Adapter>> enumerateAdapters() {
  std::vector<Adapter> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf(size);
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR)
    return Error::withCode(fmt("GetAdaptersAddresses: %s", errnoText(static_cast<int>(rc))), static_cast<int>(rc));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Adapter ad;
    ad.name = narrow(a->FriendlyName ? a->FriendlyName : L"");
    ad.up = a->OperStatus == IfOperStatusUp;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (u->Address.lpSockaddr->sa_family != AF_INET) continue;
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr, ip, sizeof ip);
      ad.ipv4.push_back(ip);
    }
    out.push_back(std::move(ad));
  }
  return out;
}

std::string findInSearchPath(const std::string& name) {
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return "";
  std::wstring dirs(n, L'\0');
  // The first call counts the terminator, this one does not, so the resize cuts it off.
  n = GetEnvironmentVariableW(L"PATH", dirs.data(), n);
  dirs.resize(n);
  std::wstring wname = widen(name);
  size_t start = 0;
  for (;;) {
    size_t semi = dirs.find(L';', start);
    // Entries are tried in order and the first file found wins; empty ones are skipped. For
    // "C:\a;;D:\b\" and x.exe it tries C:\a\x.exe, then D:\b\x.exe. No extension is added to the
    // name.
    std::wstring dir = dirs.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start);
    if (!dir.empty()) {
      std::wstring candidate = dir;
      if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
      candidate += wname;
      DWORD attrs = GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return narrow(candidate);
    }
    if (semi == std::wstring::npos) return "";
    start = semi + 1;
  }
}

namespace {

// Full control for the local system account and the administrators group,
// nothing inherited from the parent ("P"); containers pass it to children.
constexpr const wchar_t* privateDirSDDL = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The same access as for directories, without the inheritance flags, since a file has no children.
constexpr const wchar_t* privateFileSDDL = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Owns the security descriptor that get() points to, so it must outlive the create call using it.
// Copying is off because two owners would free the same descriptor. Check ok() before get().
class SecurityAttributes {
 public:
  explicit SecurityAttributes(const wchar_t* sddl) {
    ok_ = ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr) != 0;
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  ~SecurityAttributes() {
    if (sd_) LocalFree(sd_);
  }
  SecurityAttributes(const SecurityAttributes&) = delete;
  SecurityAttributes& operator=(const SecurityAttributes&) = delete;
  bool ok() const { return ok_; }
  SECURITY_ATTRIBUTES* get() { return &sa_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
  bool ok_ = false;
};

Error lastError(const std::string& what, const std::string& path) {
  // Read first, because formatting the message makes further system calls that may change it. For
  // the same reason call this right after the failed call.
  int code = static_cast<int>(GetLastError());
  return Error::withCode(fmt("%s %s: %s", what, path, errnoText(code)), code);
}

}  // namespace

Error createPrivateDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(widen(path));
  // Missing parents are created with ordinary inherited permissions; the private access list
  // applies to the last directory alone.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return Error::withCode(fmt("mkdir %s: %s", path, ec.message()), ec.value());
  SecurityAttributes sa(privateDirSDDL);
  if (!sa.ok()) return lastError("security descriptor for", path);
  if (CreateDirectoryW(p.c_str(), sa.get())) return {};
  if (GetLastError() != ERROR_ALREADY_EXISTS) return lastError("mkdir", path);
  // The name is already taken, and only a real directory passes. A plain file is refused, and so
  // is a junction or symbolic link, which carries the reparse attribute.
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return Error::make(fmt("mkdir %s: not a directory", path));
  return {};
}

Error writePrivateFile(const std::string& path, const std::string& data) {
  std::wstring wpath = widen(path);
  // An existing file would keep its old access list when overwritten, so it is deleted first. Its
  // absence is no error.
  if (!DeleteFileW(wpath.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return lastError("open", path);
  SecurityAttributes sa(privateFileSDDL);
  if (!sa.ok()) return lastError("security descriptor for", path);
  // CREATE_NEW fails if the name has appeared again since the delete, so the access list given
  // here is the one the file gets. A share mode of 0 keeps others from opening it during the
  // write.
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, sa.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  Error err;
  size_t done = 0;
  while (!err && done < data.size()) {
    DWORD wrote = 0;
    // Writes at most 1 MiB at a time, so 2.5 MiB takes at least three writes. Empty data skips the
    // loop and leaves an empty file.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
    if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) err = lastError("write", path);
    done += wrote;
  }
  CloseHandle(h);
  // A partly written file is removed, so that no reader takes it for complete. The handle must be
  // closed first, because it was opened without sharing deletion.
  if (err) DeleteFileW(wpath.c_str());
  return err;
}

// An absolute path, so the tool is not looked up through PATH.
std::string aclToolPath() { return "C:\\Windows\\System32\\icacls.exe"; }

std::string machineTunnelConfDir() { return "C:\\ProgramData\\Quarix\\wg"; }

}  // namespace qx::platform
