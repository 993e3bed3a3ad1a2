// A stand-in for the Wintun driver library, for the Windows build's tests
// under Wine: the same exported functions, built by the tests as
// wintun.dll. Its adapter is an interface the system already has under the
// requested name (the Linux side made it), and the adapter's packets travel
// as UDP datagrams on loopback to and from the Linux side, whose address
// QX_FAKE_WINTUN_PEER ("127.0.0.1:PORT") names: one datagram per packet, and
// an empty one first so the Linux side learns where to send.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

struct Adapter {
  NET_LUID luid;
};

struct Session {
  SOCKET sock = INVALID_SOCKET;
  HANDLE readEvent = nullptr;  // set while packets wait
  HANDLE thread = nullptr;
  CRITICAL_SECTION lock;
  std::deque<std::vector<BYTE>> queue;  // guarded by lock
  volatile LONG stopping = 0;
};

DWORD WINAPI receiver(void* arg) {
  auto* s = static_cast<Session*>(arg);
  std::vector<char> buf(65536);
  for (;;) {
    int n = recv(s->sock, buf.data(), static_cast<int>(buf.size()), 0);
    if (s->stopping) return 0;
    if (n <= 0) {
      if (n < 0 && WSAGetLastError() == WSAECONNRESET) continue;  // the peer was not there yet
      if (n < 0) return 0;
      continue;
    }
    EnterCriticalSection(&s->lock);
    s->queue.emplace_back(buf.begin(), buf.begin() + n);
    SetEvent(s->readEvent);
    LeaveCriticalSection(&s->lock);
  }
}

bool peerAddress(sockaddr_in* out) {
  const char* v = std::getenv("QX_FAKE_WINTUN_PEER");
  if (!v) return false;
  std::string s = v;
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<u_short>(std::atoi(s.c_str() + colon + 1)));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR, const GUID*) {
  NET_LUID luid;
  if (ConvertInterfaceAliasToLuid(name, &luid) != NO_ERROR) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  return new Adapter{luid};
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* adapter) { delete static_cast<Adapter*>(adapter); }

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void* adapter, NET_LUID* luid) {
  *luid = static_cast<Adapter*>(adapter)->luid;
}

__declspec(dllexport) void* WINAPI WintunStartSession(void*, DWORD) {
  WSADATA d;
  WSAStartup(MAKEWORD(2, 2), &d);
  sockaddr_in peer;
  if (!peerAddress(&peer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new Session;
  InitializeCriticalSection(&s->lock);
  s->sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s->sock == INVALID_SOCKET || connect(s->sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    SetLastError(ERROR_CONNECTION_REFUSED);
    return nullptr;
  }
  send(s->sock, "", 0, 0);  // hello: the Linux side learns our port
  s->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s->thread = CreateThread(nullptr, 0, receiver, s, 0, nullptr);
  return s;
}

__declspec(dllexport) void WINAPI WintunEndSession(void* session) {
  auto* s = static_cast<Session*>(session);
  InterlockedExchange(&s->stopping, 1);
  closesocket(s->sock);
  WaitForSingleObject(s->thread, 5000);
  CloseHandle(s->thread);
  CloseHandle(s->readEvent);
  DeleteCriticalSection(&s->lock);
  delete s;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  return static_cast<Session*>(session)->readEvent;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  auto* s = static_cast<Session*>(session);
  EnterCriticalSection(&s->lock);
  if (s->queue.empty()) {
    ResetEvent(s->readEvent);
    LeaveCriticalSection(&s->lock);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  std::vector<BYTE> pkt = std::move(s->queue.front());
  s->queue.pop_front();
  LeaveCriticalSection(&s->lock);
  auto* out = static_cast<BYTE*>(std::malloc(pkt.size() ? pkt.size() : 1));
  std::memcpy(out, pkt.data(), pkt.size());
  *size = static_cast<DWORD>(pkt.size());
  return out;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE* packet) {
  std::free(const_cast<BYTE*>(packet));
}

// A send buffer carries its length in front of what the caller sees.
__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD size) {
  auto* p = static_cast<BYTE*>(std::malloc(sizeof(DWORD) + size));
  std::memcpy(p, &size, sizeof size);
  return p + sizeof(DWORD);
}

__declspec(dllexport) void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  auto* s = static_cast<Session*>(session);
  const BYTE* head = packet - sizeof(DWORD);
  DWORD size;
  std::memcpy(&size, head, sizeof size);
  send(s->sock, reinterpret_cast<const char*>(packet), static_cast<int>(size), 0);
  std::free(const_cast<BYTE*>(head));
}

}  // extern "C"
