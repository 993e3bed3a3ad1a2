// The shared multiplexer: dialled on the first CONNECT, redialled after it
// dies, and given up for the rest of the process once the relay has shown
// that it does not answer multiplexed opens.
#pragma once

#include <mutex>

#include "kq1/mux.h"
#include "kq1bridge/context.h"

namespace qx::kq1bridge {

class MuxHolder {
 public:
  explicit MuxHolder(Context& ctx) : ctx_(ctx) {}

  // The live multiplexer, dialling one when none is held. Nothing when the
  // relay does not support multiplexing or the dial failed (logged; the
  // next call dials again). Concurrent callers wait for one dial.
  kq1::MuxPtr getMux();
  // From now on every connection takes its own session.
  void markMuxUnsupported();
  // Forgets m if it is still the held one (it was found dead).
  void clearIf(const kq1::MuxPtr& m);
  // Closes the held multiplexer (shutdown).
  void close();

  bool unsupported() const;
  kq1::MuxPtr held() const;

 private:
  Context& ctx_;
  mutable std::mutex mu_;  // held across a dial
  kq1::MuxPtr m_;
  bool dead_ = false;
};

}  // namespace qx::kq1bridge
