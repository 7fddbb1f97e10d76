#pragma once

// The loads the program works with, and which position each stands on.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stand/config/config.h"
#include "stand/discharge/workers.h"
#include "stand/link/device.h"
#include "stand/util/machine_lock.h"

namespace stand::app {

// Machine-wide claims on loads by serial number: two copies of the program may run side by side
// on different databases, under one user or several, but one load must belong to one of them, or
// the second copy's idle policing would switch off the first copy's discharges. Held until this
// object goes.
class LoadClaims {
 public:
  // Claims are files in `folder`, which every local user must be able to write: by default the
  // machine-wide folder for locks.
  LoadClaims() : LoadClaims(machine_lock_folder()) {}
  explicit LoadClaims(std::filesystem::path folder);
  ~LoadClaims();
  LoadClaims(const LoadClaims&) = delete;
  LoadClaims& operator=(const LoadClaims&) = delete;

  // Claims `serial`; false when another program holds it. Throws
  // std::filesystem::filesystem_error when the claim cannot be made at all.
  bool claim(const std::string& serial);
  // Gives up this program's claim on `serial`, so that another entry of it may be tried.
  void release(const std::string& serial);

 private:
  const std::filesystem::path _folder;
  std::vector<std::pair<std::string, std::unique_ptr<MachineLock>>> _held;
};

// A load on the bus that this program could not take, and why.
struct UnopenedLoad {
  std::string serial;
  OpenFailure failure = OpenFailure::OTHER;
};

struct FoundLoads {
  // Opened, in the order of their serial numbers and system paths: one per serial number, none
  // without one, none that another program has claimed.
  std::vector<std::shared_ptr<Device>> devices;
  // Those with a serial number that did not open under any of their entries, in the same order.
  std::vector<UnopenedLoad> unopened;
};

FoundLoads collect_devices(LoadClaims& claims);

// One slot per position, in number order. A position keeps the load of its bound serial; new
// loads fill the unbound positions from the lowest number up and are bound there. A load that
// could not be opened is not bound, but its position (its bound one, or the first unbound one
// left without a load) tells why.
std::vector<std::shared_ptr<Slot>> build_slots(Config& config, const std::vector<std::shared_ptr<Device>>& devices,
                                               const std::vector<UnopenedLoad>& unopened = {});

// "знайдено навантажень: 3, позицій: 2; без позиції: SIM-3 …" when opened loads found no position,
// or empty.
std::string loads_beyond_positions(const std::vector<std::shared_ptr<Slot>>& slots,
                                   const std::vector<std::shared_ptr<Device>>& devices);

}  // namespace stand::app
