// One TCP connection of the stack, its byte stream carried to and from a
// local socket (one end of a socket pair, whose other end the engine relays).
// Every member runs with the stack lock held; the pumping ones on the
// endpoint's event thread.
//
// Flow control stays end to end: bytes from the tunnel are acknowledged to
// the stack's window only once the socket took them, and the socket is read
// only while the stack has send buffer for what it reads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/netstack/stack.h"
#include "platform/net.h"

struct tcp_pcb;

namespace qx::engine::netstack {

class TcpFlow {
 public:
  enum class State { Connecting, Open, Done };

  // Starts the connection from the interface's address of the destination's
  // family. The stack calls back into the flow until it is done or destroyed.
  static Result<std::shared_ptr<TcpFlow>> connect(Interface& in, const std::vector<uint8_t>& ip, uint16_t port);
  ~TcpFlow();

  State state() const { return state_; }
  // Why a connection failed or broke; empty while all is well.
  const Error& failure() const { return failure_; }
  // Signalled (with the stack lock as its mutex) when the connection opens or fails.
  std::condition_variable& changed() { return changed_; }

  // Hands the flow its end of the socket pair once open.
  void attach(net::Socket s);
  // Poll interest and the pumps for that socket.
  net::Socket::Handle handle() const { return sock_.handle(); }
  bool wantsRead() const;
  bool wantsWrite() const;
  void pump();
  // Ends the connection at once: a reset both ways.
  void abort(const Error& why);

 private:
  TcpFlow() = default;
  static int8_t onConnected(void* arg, struct tcp_pcb* pcb, int8_t err);
  static int8_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, int8_t err);
  static int8_t onSent(void* arg, struct tcp_pcb* pcb, uint16_t len);
  static void onError(void* arg, int8_t err);
  void fromStack();   // queued stack bytes into the socket
  void fromSocket();  // socket bytes into the stack
  void finishIfDone();
  void detach();  // forgets the pcb (closed, aborted or freed by the stack)
  void fail(const Error& why);
  void freeReceived();

  tcp_pcb* pcb_ = nullptr;
  State state_ = State::Connecting;
  Error failure_;
  std::condition_variable changed_;
  net::Socket sock_;
  std::deque<struct pbuf*> rx_;  // chains received from the stack, not yet in the socket
  size_t rxOff_ = 0;             // bytes of the first chain already written
  std::vector<uint8_t> txHold_;  // read from the socket, not yet taken by the stack
  bool remoteEnd_ = false;       // the peer sent FIN
  bool sentEndToSocket_ = false;
  bool localEnd_ = false;  // the socket reached its end; FIN sent
  bool aborted_ = false;   // this flow aborted its pcb (inside a callback: tell the stack)
  std::vector<uint8_t> buf_;
  std::string destination_;
};

}  // namespace qx::engine::netstack
