#pragma once

// The lowest layer of the device link: what the system knows of a device, and the minimum it
// needs of a link to one load. Nothing above `Transport` knows how a report travels.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "stand/link/protocol.h"

namespace stand {

// A device as the operating system lists it.
struct DeviceInfo {
  Bytes path;  // the key to open it by
  int vendor_id = 0;
  int product_id = 0;
  std::string serial_number;
  std::string manufacturer;
  std::string product;
  int interface = -1;  // -1 when the system reports none
  int usage_page = 0;
  int usage = 0;

  // "0483:5750"
  std::string ids() const;
  // "DL24 (SIM-0001)", or "HID-пристрій [0483:5750]" without product name and serial number.
  std::string label() const;
  // One line for logs and the probe report.
  std::string describe() const;
};

// The link failed: the load does not answer, has left the bus, or the link cannot be used.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why a load the system lists could not be opened, as far as the system tells.
enum class OpenFailure {
  NO_ACCESS,  // the user may not use the device: a device rule is missing
  BUSY,       // another program holds it
  OTHER,
};

// Opening the link failed, for `failure`.
class OpenError : public TransportError {
 public:
  OpenError(OpenFailure failure, const std::string& what) : TransportError(what), _failure(failure) {}
  OpenFailure failure() const { return _failure; }

 private:
  OpenFailure _failure;
};

// A link to one load, used by one thread at a time. No operation retries.
class Transport {
 public:
  virtual ~Transport() = default;

  virtual const DeviceInfo& info() const = 0;
  virtual void open() = 0;
  virtual void close() = 0;
  // Sends one request of at most 64 bytes; returns the count the link wrote.
  virtual std::size_t write(ByteView payload) = 0;
  // One report, or nothing when none arrived within `timeout`; a zero time-out takes only what
  // is already waiting.
  virtual std::optional<Bytes> read(std::chrono::milliseconds timeout) = 0;
  // Simulated seconds per second of the clock behind the link: above 1 only for a simulated load
  // that runs faster than time.
  virtual double time_scale() const { return 1.0; }
  // A simulated load, as the demonstration and the smoke test use, rather than one on a cable:
  // what the remote desk's rule and the support record's mode are decided by.
  virtual bool simulated() const { return false; }
};

// Scoped use: opens on construction, closes on destruction.
template <typename Link>
class OpenScope {
 public:
  explicit OpenScope(Link& link) : _link(link) { _link.open(); }
  ~OpenScope() { _link.close(); }
  OpenScope(const OpenScope&) = delete;
  OpenScope& operator=(const OpenScope&) = delete;

 private:
  Link& _link;
};

}  // namespace stand
