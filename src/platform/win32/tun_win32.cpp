// Windows: the virtual adapter comes from the Wintun driver library
// (wintun.dll), loaded at run time from the program's own folder; no driver
// is bundled. Addresses and the MTU go on through the IP helper API.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "common/format.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/tun.h"

namespace qx::platform {

namespace {

// The library's functions, by the names it exports.
using AdapterHandle = void*;
using SessionHandle = void*;
using CreateAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requested);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle, NET_LUID*);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle, const BYTE*);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle, DWORD size);
using SendPacketFn = void(WINAPI*)(SessionHandle, const BYTE*);

// Entry points that load fills in as a complete set; the device calls them without null checks.
struct Wintun {
  CreateAdapterFn createAdapter;
  CloseAdapterFn closeAdapter;
  GetAdapterLuidFn getLuid;
  StartSessionFn startSession;
  EndSessionFn endSession;
  GetReadWaitEventFn readWaitEvent;
  ReceivePacketFn receive;
  ReleaseReceivePacketFn release;
  AllocateSendPacketFn allocate;
  SendPacketFn send;
};

// The session ring: 4 MiB each way (a power of two the library accepts).
constexpr DWORD kRingCapacity = 0x400000;

std::wstring widen(const std::string& s) {
  // The conversion call fails on a length of zero, so empty text is answered here. The length is
  // passed explicitly, so no terminator is counted.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Reads the thread's last error, so it has to run before another API call can overwrite it.
Error lastError(const std::string& what) {
  DWORD e = GetLastError();
  return Error::withCode(fmt("%s: %s", what, errnoText(static_cast<int>(e))), static_cast<int>(e));
}

// An empty error means that each pointer in lib is set; loadWintun tests nothing else.
struct Loaded {
  Wintun lib{};
  std::string error;  // why it could not be loaded (after "tun NAME: ")
};

Loaded load() {
  Loaded out;
  auto exe = executablePath();
  std::string dir = exe.ok() ? dirName(exe.value) : ".";
  std::string path = joinPath(dir, "wintun.dll");
  HMODULE dll = LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!dll) {
    out.error =
        fmt("wintun.dll is missing: put wintun.dll (the Wintun driver library for amd64) in %s, the folder "
            "of this program",
            dir);
    return out;
  }
  FARPROC procs[10] = {};
  const char* names[10] = {"WintunCreateAdapter", "WintunCloseAdapter",         "WintunGetAdapterLUID",
                           "WintunStartSession",  "WintunEndSession",           "WintunGetReadWaitEvent",
                           "WintunReceivePacket", "WintunReleaseReceivePacket", "WintunAllocateSendPacket",
                           "WintunSendPacket"};
  for (int i = 0; i < 10; ++i) {
    procs[i] = GetProcAddress(dll, names[i]);
    if (!procs[i]) {
      FreeLibrary(dll);
      out.error = fmt("%s has no %s (not the Wintun driver library?)", path, names[i]);
      return out;
    }
  }
  Wintun& lib = out.lib;
  lib.createAdapter = reinterpret_cast<CreateAdapterFn>(reinterpret_cast<void*>(procs[0]));
  lib.closeAdapter = reinterpret_cast<CloseAdapterFn>(reinterpret_cast<void*>(procs[1]));
  lib.getLuid = reinterpret_cast<GetAdapterLuidFn>(reinterpret_cast<void*>(procs[2]));
  lib.startSession = reinterpret_cast<StartSessionFn>(reinterpret_cast<void*>(procs[3]));
  lib.endSession = reinterpret_cast<EndSessionFn>(reinterpret_cast<void*>(procs[4]));
  lib.readWaitEvent = reinterpret_cast<GetReadWaitEventFn>(reinterpret_cast<void*>(procs[5]));
  lib.receive = reinterpret_cast<ReceivePacketFn>(reinterpret_cast<void*>(procs[6]));
  lib.release = reinterpret_cast<ReleaseReceivePacketFn>(reinterpret_cast<void*>(procs[7]));
  lib.allocate = reinterpret_cast<AllocateSendPacketFn>(reinterpret_cast<void*>(procs[8]));
  lib.send = reinterpret_cast<SendPacketFn>(reinterpret_cast<void*>(procs[9]));
  return out;
}

// Loaded once; the library stays for the life of the process.
Result<const Wintun*> loadWintun(const std::string& adapter) {
  // Initialisation of a local static runs once even when threads race for it. A failure is kept as
  // well, so a wintun.dll put in place later is noticed only after a restart.
  static const Loaded loaded = load();
  if (!loaded.error.empty()) return Error::make(fmt("tun %s: %s", adapter, loaded.error));
  return &loaded.lib;
}

class WintunDevice final : public TunDevice {
 public:
  WintunDevice(const Wintun* lib, std::string name, AdapterHandle adapter)
      : lib_(lib), name_(std::move(name)), adapter_(adapter), quit_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  // No thread may still be inside readPacket or writePacket at this point, because the session and
  // the quit event they use are released. The session ends before the adapter it runs on is
  // closed.
  ~WintunDevice() override {
    if (session_) lib_->endSession(session_);
    lib_->closeAdapter(adapter_);  // the adapter goes with its last handle
    CloseHandle(quit_);
  }
  Error start() {
    // On failure session_ stays null, and the destructor then skips endSession.
    session_ = lib_->startSession(adapter_, kRingCapacity);
    if (!session_) return lastError(fmt("tun %s: start session", name_));
    // This event belongs to the session, so the destructor does not close it.
    readEvent_ = lib_->readWaitEvent(session_);
    return {};
  }
  const std::string& name() const override { return name_; }

  Result<size_t> readPacket(uint8_t* buf, size_t cap, std::chrono::milliseconds limit, PacketOffload* off) override {
    if (off) *off = PacketOffload{};
    for (;;) {
      if (WaitForSingleObject(quit_, 0) == WAIT_OBJECT_0) return Error::make(fmt("tun %s: closed", name_));
      DWORD size = 0;
      BYTE* p = lib_->receive(session_, &size);
      if (p) {
        size_t n = size < cap ? size : cap;
        std::memcpy(buf, p, n);
        lib_->release(session_, p);
        return n;
      }
      DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) return Error::make(fmt("tun %s: adapter gone", name_));
      if (e != ERROR_NO_MORE_ITEMS)
        return Error::withCode(fmt("tun %s: read: %s", name_, errnoText(static_cast<int>(e))), static_cast<int>(e));
      HANDLE events[2] = {readEvent_, quit_};
      DWORD w = WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(limit.count()));
      if (w == WAIT_TIMEOUT) return size_t{0};
      if (w == WAIT_OBJECT_0 + 1) return Error::make(fmt("tun %s: closed", name_));
    }
  }

  // The offload argument is ignored, so data must be a complete packet. The lock spans allocate,
  // copy and send, so concurrent writers put their packets in the ring one at a time.
  Error writePacket(const uint8_t* data, size_t len, const PacketOffload*) override {
    AcquireSRWLockExclusive(&sendLock_);
    BYTE* p = lib_->allocate(session_, static_cast<DWORD>(len));
    if (!p) {
      // The error is captured before the lock is released, while the last error still belongs to
      // allocate.
      Error err = lastError(fmt("tun %s: write", name_));  // a full ring drops the packet, as a full queue would
      ReleaseSRWLockExclusive(&sendLock_);
      return err;
    }
    std::memcpy(p, data, len);
    // From here the library owns the buffer, and p must not be touched again.
    lib_->send(session_, p);
    ReleaseSRWLockExclusive(&sendLock_);
    return {};
  }

  // Can be called from another thread while a read is waiting. It is final: nothing resets the
  // event, so later reads fail as well.
  void interrupt() override { SetEvent(quit_); }

 private:
  const Wintun* lib_;
  std::string name_;
  AdapterHandle adapter_;
  SessionHandle session_ = nullptr;
  HANDLE readEvent_ = nullptr;
  // A manual-reset event: one SetEvent wakes all waiting readers and stays visible to later
  // checks.
  HANDLE quit_;
  SRWLOCK sendLock_ = SRWLOCK_INIT;
};

bool parsePrefix(const std::string& text, SOCKADDR_INET* addr, int* bits) {
  auto slash = text.find('/');
  std::string ip = text.substr(0, slash);
  auto a = net::Addr::fromIP(ip, 0);
  if (!a.ok()) return false;
  std::memset(addr, 0, sizeof *addr);
  std::memcpy(addr, a.value.raw(), a.value.rawLen());
  int max = a.value.isV6() ? 128 : 32;
  *bits = max;
  if (slash != std::string::npos) {
    std::string b = text.substr(slash + 1);
    if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) return false;
    *bits = std::stoi(b);
    if (*bits > max) return false;
  }
  return true;
}

// The adapter already has this address (an adapter that was kept, or one
// made outside this program): nothing to add.
bool hasAddress(const NET_LUID& luid, const SOCKADDR_INET& addr, int bits) {
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  if (GetUnicastIpAddressTable(AF_UNSPEC, &table) != NO_ERROR) return false;
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const auto& r = table->Table[i];
    if (r.InterfaceLuid.Value != luid.Value || r.OnLinkPrefixLength != bits || r.Address.si_family != addr.si_family)
      continue;
    // Only the address bytes are compared, because the rest of the structure, such as the port or
    // scope, may differ for the same address.
    found = addr.si_family == AF_INET ? std::memcmp(&r.Address.Ipv4.sin_addr, &addr.Ipv4.sin_addr, 4) == 0
                                      : std::memcmp(&r.Address.Ipv6.sin6_addr, &addr.Ipv6.sin6_addr, 16) == 0;
  }
  FreeMibTable(table);
  return found;
}

// The adapter's MTU now, 0 when unknown.
ULONG currentMtu(const NET_LUID& luid) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  // Starting with the overflow code lets the loop run the first time. Each overflow stores the
  // needed size in size for the next try, up to four in total.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return 0;
  // The records are a linked list inside buf, so it must stay alive and unresized during the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next)
    if (a->Luid.Value == luid.Value) return a->Mtu;
  return 0;
}

}  // namespace

Result<std::unique_ptr<TunDevice>> createTun(const std::string& name, const std::vector<std::string>& addresses, int mtu) {
  if (name.empty()) return Error::make(fmt("tun: bad interface name %q", name));
  auto lib = loadWintun(name);
  if (!lib.ok()) return lib.err;
  AdapterHandle adapter = lib.value->createAdapter(widen(name).c_str(), L"Quarix", nullptr);
  if (!adapter) return lastError(fmt("tun %s: create", name));
  auto dev = std::make_unique<WintunDevice>(lib.value, name, adapter);
  NET_LUID luid;
  lib.value->getLuid(adapter, &luid);
  bool v4 = false, v6 = false;
  for (const auto& a : addresses) {
    SOCKADDR_INET addr;
    int bits = 0;
    if (!parsePrefix(a, &addr, &bits)) return Error::make(fmt("tun %s: %q is not an address prefix", name, a));
    (addr.si_family == AF_INET6 ? v6 : v4) = true;
    if (hasAddress(luid, addr, bits)) continue;
    MIB_UNICASTIPADDRESS_ROW row;
    InitializeUnicastIpAddressEntry(&row);
    row.Address = addr;
    row.InterfaceLuid = luid;
    row.OnLinkPrefixLength = static_cast<UINT8>(bits);
    row.DadState = IpDadStatePreferred;
    DWORD rc = CreateUnicastIpAddressEntry(&row);
    if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS)
      return Error::withCode(fmt("tun %s: set address %s: %s", name, a, errnoText(static_cast<int>(rc))),
                             static_cast<int>(rc));
  }
  if (mtu > 0 && currentMtu(luid) != static_cast<ULONG>(mtu)) {
    for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
      if ((family == AF_INET && !v4) || (family == AF_INET6 && !v6)) continue;
      MIB_IPINTERFACE_ROW row;
      InitializeIpInterfaceEntry(&row);
      row.InterfaceLuid = luid;
      row.Family = family;
      DWORD rc = GetIpInterfaceEntry(&row);
      if (rc == NO_ERROR) {
        row.NlMtu = static_cast<ULONG>(mtu);
        if (family == AF_INET) row.SitePrefixLength = 0;  // must be 0 for IPv4 on a set
        rc = SetIpInterfaceEntry(&row);
      }
      if (rc != NO_ERROR)
        return Error::withCode(fmt("tun %s: set mtu %d: %s", name, mtu, errnoText(static_cast<int>(rc))),
                               static_cast<int>(rc));
    }
  }
  if (auto err = dev->start()) return err;
  return std::unique_ptr<TunDevice>(std::move(dev));
}

// No state is reported here whatever the name, so callers must cope with an empty result.
std::optional<AdapterState> nativeAdapterState(const std::string&) { return std::nullopt; }

}  // namespace qx::platform
