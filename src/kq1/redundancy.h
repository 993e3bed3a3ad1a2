// Measured loss and how many copies of a reliable message are sent.
//
// The peer's selective ack reaches only 64 messages past its cumulative ack.
// While a hole holds that ack back, losses further out stay invisible until
// the hole is repaired, so under steady loss the holes are repaired about one
// per round trip, and every message behind a hole (a thin stream's too) waits
// for it. A copy of a message sent a little later makes a hole rare (every
// copy must be lost) at the price of the copy's bytes. The number of copies
// follows the loss measured on the path, so a clean path carries none.
//
// The loss is measured on messages sent once (a hole the peer reports behind
// a later message it holds), and on copied messages whose first transmission
// the acks show arrived or lost before the copy could have: the peer's state
// is judged only while its newest held message lies in the first half of the
// messages sent between the first transmission and the copy.
#pragma once

#include <cstdint>

#include "kq1/congestion.h"

namespace qx::kq1 {

// The loss left over once copies are sent, that is aimed for.
inline constexpr double kResidualLoss = 0.0001;
// Copies of one message at most (the first transmission included).
inline constexpr int kMaxCopies = 3;
// Counts halve once this many samples were taken since the last halving, so
// the measure follows a path whose loss changes.
inline constexpr double kLossWindow = 2048;
// Without a sample for this long (every message copied, and none could be
// judged), the measured loss halves, so copies thin out and messages sent
// once measure the path again.
inline constexpr Dur kLossStale = std::chrono::seconds(4);

class Redundancy {
 public:
  // How many transmissions the next fresh message gets (1 to kMaxCopies),
  // spread so that the expected leftover loss is about kResidualLoss.
  int transmissions(Time now);
  // A fresh message went out once: a sample, lost if it is repaired later
  // (onSingleLost).
  void onSingle(Time now);
  void onSingleLost() { lost_ += 1; }
  // A copied message's first transmission judged lost or arrived.
  void onJudged(bool lost, Time now);

  // Estimated chance that one transmission is lost.
  double loss() const;

 private:
  void age(Time now);

  double samples_ = 0, lost_ = 0;  // decayed
  Time lastSample_{};
  double credit_ = 0;
};

// The mean number of transmissions per message for a loss p: the smallest
// whose expected leftover loss is at most kResidualLoss (at most kMaxCopies).
// A mean between k and k + 1 sends that share of messages k + 1 times.
double transmissionsFor(double p);

}  // namespace qx::kq1
