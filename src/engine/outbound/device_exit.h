// An exit that runs a device of its own (an event thread, sockets, protocol
// state), like the WireGuard endpoint. The engine hands it the instance's log
// when it builds the instance and stops the device when the instance closes,
// so no packet leaves for the exit's server after close().
#pragma once

namespace qx::engine {

class Logger;

class DeviceExit {
 public:
  virtual ~DeviceExit() = default;
  // The instance's log; it outlives the exit.
  virtual void attachLogger(Logger* logger) = 0;
  // Stops the device and ends its connections. Safe to repeat.
  virtual void closeDevice() = 0;
};

}  // namespace qx::engine
