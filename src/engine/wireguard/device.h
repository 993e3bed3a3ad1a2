// The WireGuard protocol state of one endpoint: its key, its peers, their
// handshakes, session key pairs, counters and timers. Sans-IO: datagrams
// from the network and IP packets from the stack come in with "now",
// datagrams and packets go out through a Sink, and tick(now) runs the
// timers, whose next due time nextDeadline() tells. No sockets, no clock, no
// threads; the caller serialises every call.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "engine/logger.h"
#include "engine/wireguard/handshake.h"
#include "engine/wireguard/replay.h"

namespace qx::engine::wireguard {

using namespace std::chrono_literals;

// The protocol's timing and counter limits.
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieLifetime = 120s;
inline constexpr auto kMaxJitter = 333ms;
// Initiations from one peer closer together than this are flooding.
inline constexpr auto kMinInitiationGap = 20ms;
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr int kMaxHandshakeAttempts = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);
// Packets held per peer while its handshake completes.
inline constexpr size_t kMaxStaged = 1024;

// One allowed-IPs prefix.
struct AllowedIP {
  uint8_t addr[16] = {};
  uint8_t len = 0;  // 4 or 16
  int bits = 0;
  static Result<AllowedIP> parse(const std::string& text);
  bool contains(const uint8_t* ip, size_t ipLen) const;
};

struct PeerConfig {
  std::string name;  // how log lines name the peer ("host:port")
  Key publicKey{};
  Key presharedKey{};                           // zero: none
  std::chrono::seconds persistentKeepalive{0};  // 0: off
  std::vector<AllowedIP> allowedIPs;
};

struct DeviceConfig {
  Key privateKey{};
  std::vector<PeerConfig> peers;
  int mtu = 1420;  // padding stops at the tunnel MTU
  // Secure random bytes for ephemeral keys, indices and timer jitter; unset: the system's source.
  std::function<void(uint8_t*, size_t)> random;
  // The wall clock the initiation timestamps come from; unset: the system clock.
  std::function<WallTime()> wallClock;
  std::function<void(LogLevel, const std::string&)> log;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // A datagram for the peer with this index (its position in the configuration).
  virtual void sendToPeer(size_t peer, const uint8_t* data, size_t len) = 0;
  // A decrypted IP packet for the stack.
  virtual void deliver(const uint8_t* packet, size_t len) = 0;
};

struct PeerStats {
  uint64_t txBytes = 0, rxBytes = 0;  // transport payload bytes, padding included
  uint64_t txPackets = 0, rxPackets = 0;
  uint64_t handshakes = 0;  // completed handshakes
  uint64_t initiationsSent = 0;
  uint64_t replaysDropped = 0;
  uint64_t rejectedPackets = 0;  // failed authentication, unknown index, foreign source
  std::optional<MonoTime> lastHandshake;
  std::chrono::microseconds lastHandshakeRtt{0};
  bool sessionUp = false;     // a key pair can send now
  uint32_t sendKeyIndex = 0;  // local index of the current key pair (0: none)
};

class Device {
 public:
  Device(DeviceConfig cfg, Sink& sink);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // An IP packet from the stack, for the peer whose allowed IPs hold its
  // destination: sealed and sent, or held until a handshake completes.
  // False when no peer takes the destination (or the packet is malformed).
  bool sendPacket(const uint8_t* packet, size_t len, MonoTime now);
  // One datagram from the network. Decrypts in place, so data is modified.
  void receive(uint8_t* data, size_t len, MonoTime now);
  // Runs the timers that are due.
  void tick(MonoTime now);
  // When tick has work next; none while no timer runs.
  std::optional<MonoTime> nextDeadline() const;

  // Starts a handshake with the peer unless one is under way or a session is up.
  void connect(size_t peer, MonoTime now);
  // The peer whose allowed IPs hold ip (4 or 16 bytes): the most specific
  // prefix wins. -1 when none.
  int peerFor(const uint8_t* ip, size_t ipLen) const;
  size_t peerCount() const { return peers_.size(); }
  PeerStats stats(size_t peer) const;

 private:
  struct Keypair;
  struct Peer;
  enum class IndexKind { Handshake, Keypair };
  struct IndexEntry {
    IndexKind kind;
    size_t peer;
    Keypair* keypair = nullptr;
  };

  void logf(LogLevel level, const std::string& msg);
  // Logs a problem of a peer once until the next completed handshake.
  void problem(Peer& p, const std::string& msg);
  uint32_t newIndex(IndexKind kind, size_t peer, Keypair* kp);
  void dropIndex(uint32_t index);
  std::chrono::milliseconds jitter();
  Key ephemeral();

  void sendInitiation(size_t pi, MonoTime now, bool retry);
  void sendStaged(size_t pi, MonoTime now);
  void sendKeepalive(size_t pi, MonoTime now);
  void sendData(size_t pi, Keypair& kp, const uint8_t* packet, size_t len, MonoTime now);
  void stage(Peer& p, const uint8_t* packet, size_t len);
  bool canSend(const Keypair* kp, MonoTime now) const;
  void sendHandshakeMessage(size_t pi, uint8_t* msg, size_t len, size_t macAt);

  void onInitiation(uint8_t* data, MonoTime now);
  void onResponse(uint8_t* data, MonoTime now);
  void onCookieReply(const uint8_t* data, MonoTime now);
  void onData(uint8_t* data, size_t len, MonoTime now);

  void installKeypair(size_t pi, const TransportKeys& keys, const HandshakeState& hs, bool initiator, MonoTime now);
  void clearKeypair(std::unique_ptr<Keypair>& kp);
  void zeroPeer(size_t pi);
  void handshakeComplete(Peer& p, MonoTime now);
  void authenticatedReceived(Peer& p, MonoTime now);
  void authenticatedSent(Peer& p, MonoTime now);

  DeviceConfig cfg_;
  Sink& sink_;
  Identity me_;
  Key myMac1Key_{};
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unordered_map<uint32_t, IndexEntry> indices_;
  std::vector<uint8_t> out_;  // the datagram being built
};

}  // namespace qx::engine::wireguard
