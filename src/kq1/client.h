// One authenticated relay session: the handshake over UDP (falling back to
// TCP), then a reader thread that feeds received frames to the session's
// endpoint and a queue of the payloads it delivers.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "kq1/chan.h"
#include "kq1/endpoint.h"
#include "kq1/transport.h"

namespace qx::kq1 {

inline constexpr size_t kRecvQueueCap = 8192;
// Bytes the receive queue holds at most (past that, as when it holds
// kRecvQueueCap payloads, the peer is held back).
inline constexpr size_t kRecvQueueBytes = 16 << 20;
inline constexpr int kUDPAttempts = 6;
inline constexpr auto kUDPAttemptWait = std::chrono::milliseconds(200);
inline constexpr int kUDPRecvBuffer = 4 * 1024 * 1024;
inline constexpr auto kTCPHandshakeLimit = std::chrono::seconds(3);
// Datagrams the UDP reader takes off the socket at once (and answers with
// one ack) before it acknowledges.
inline constexpr size_t kReadBatch = 64;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Error Send(ByteView p) { return ep_->Send(p); }
  Error SendReliable(ByteView p, bool urgent = false) { return ep_->SendReliable(p, urgent); }
  // Received payloads, datagrams and reliable messages alike, in arrival
  // order. The queue ends (after what it holds) once the session closes.
  // While it is full, datagrams are dropped and reliable messages wait at the
  // peer: a slow consumer slows the session, it never loses a message.
  Chan<Bytes>& Recv() { return ch_; }
  uint32_t Session() const { return ep_->session(); }
  // Closes the endpoint and with it the socket; harmless to repeat.
  void Close() { ep_->Close(); }

  Endpoint& endpoint() { return *ep_; }
  bool overTCP() const { return tcp_; }
  // The reader has ended (socket failed or closed).
  bool readerDone() const { return readerDone_.load(); }

  // Wraps a socket on which the handshake has completed. Starts the reader
  // and the endpoint's timer.
  static std::shared_ptr<Client> start(net::Socket sock, bool tcp, uint32_t session, const SessionKeys& keys);

 private:
  Client(net::Socket sock, bool tcp);
  // A reliable message was admitted by the endpoint's question (accepts), so
  // it goes in whatever the bounds; a datagram is dropped when there is no
  // room.
  void push(bool reliable, Bytes p) {
    if (reliable) ch_.pushAdmitted(std::move(p));
    else ch_.tryPush(std::move(p));
  }
  void onEndpointClosed();
  void readUDP();
  void readTCP();
  void deliver(ByteView raw, bool ackLater);

  net::Socket sock_;
  const bool tcp_;
  RecordWriter rec_;
  Chan<Bytes> ch_{kRecvQueueCap, kRecvQueueBytes};
  std::shared_ptr<Endpoint> ep_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> readerDone_{false};
  std::thread reader_;
};

using ClientPtr = std::shared_ptr<Client>;

// UDP first; on any UDP error, TCP (the UDP error is dropped).
Result<ClientPtr> Dial(const std::string& addr, ByteView psk);
// Up to 6 attempts of 200 ms each; "kq1: UDP 握手超时" when none succeeds.
Result<ClientPtr> DialUDP(const std::string& addr, ByteView psk);
// Connect within 3 s, one request record, a response within 3 s.
Result<ClientPtr> DialTCP(const std::string& addr, ByteView psk);

}  // namespace qx::kq1
