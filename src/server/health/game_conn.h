// The game connection log: samples the core's live connections, keeps the
// ones to game ports, and turns changes of that set into "open" and "close"
// events kept in a bounded buffer for the status reply.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "server/health/core_api.h"

namespace qx::server {

inline constexpr size_t gameConnEventsMax = 200;
inline constexpr std::chrono::seconds gameConnPeriod{5};

struct gameConnEvent {
  std::string At;     // local time, RFC 3339, whole seconds
  std::string Event;  // "open" or "close"
  std::string Port;
  std::string Src, Dest, Chain, Rule;  // omitted when empty
  int64_t Up = 0, Down = 0;
  double Secs = 0;  // omitted when 0
  bool operator==(const gameConnEvent&) const = default;
};
Json gameConnEventJSON(const gameConnEvent& e);

struct gameConnChanges {
  std::vector<gameConnEvent> opened, closed;
};

// The live game connections of the current core instance and the events
// of the last changes, oldest dropped beyond 200.
class GameConnLog {
 public:
  GameConnLog(const Clock& clock, const CoreAPI& core);
  GameConnLog(const GameConnLog&) = delete;
  GameConnLog& operator=(const GameConnLog&) = delete;

  // One sample; no events when the connection list cannot be had.
  gameConnChanges gameConnSample();
  // A sample with its log lines, closed first.
  void gameConnTick();
  // The buffer, newest first.
  std::vector<gameConnEvent> gameConnEvents() const;
  Json gameConnEventsJSON() const;
  // A new core instance: forget the live set without close events.
  void gameConnNewGeneration();
  int gameConnGen() const;

 private:
  struct Seen {
    std::string Port, Src, Dest, Chain, Rule;
    int64_t Up = 0, Down = 0;
    std::optional<WallTime> Start;
  };

  const Clock& clock_;
  const CoreAPI& core_;
  mutable std::mutex mu_;
  std::map<std::string, Seen> live_;
  std::vector<gameConnEvent> events_;  // oldest first
  int gen_ = 0;
};

// RFC 3339 with optional fractional seconds; none when it does not parse.
std::optional<WallTime> parseRFC3339(std::string_view s);
// t as local time, RFC 3339 with whole seconds ("Z" for a zero offset).
std::string localRFC3339(WallTime t);

}  // namespace qx::server
