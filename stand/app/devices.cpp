/*
 * Turns the HID loads on the bus into slots on the configured positions. collect_devices claims
 * each serial number before opening its device, so a load held by another program is left alone,
 * and returns the opened devices beside the reasons for the rest. build_slots takes both lists: it
 * seats the opened loads first, writes new bindings into the Config it is given, and then hangs
 * the failures on positions left without a load. loads_beyond_positions afterwards compares the
 * slots with the same device list. The LoadClaims object owns the locks, so it must live as long
 * as the devices are in use.
 */
#include "stand/app/devices.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <span>

#include "stand/link/hid.h"
#include "stand/util/logging.h"
#include "stand/util/text.h"

namespace stand::app {
namespace {

spdlog::logger& log() {
  static const auto logger = logging::get("startup");
  return *logger;
}

// The serial number comes from the device: spelled in hex it can name no other path.
std::string claim_file_name(const std::string& serial) {
  // Each byte is spelled by its value, so "a" (61) and "A" (41) give different names even where
  // the file system ignores case.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(serial.data());
  return "dl24-load-" + strings::hex(std::span(bytes, serial.size())) + ".lock";
}

// Nothing when this program may take the load, now claimed here; otherwise why not, logged.
std::optional<OpenFailure> claim_refused(LoadClaims& claims, const std::string& serial) {
  try {
    if (claims.claim(serial)) return std::nullopt;
    log().warn("прилад {} зайнятий іншою програмою", serial);
    return OpenFailure::BUSY;
  } catch (const std::filesystem::filesystem_error& error) {
    log().error("прилад {} не взято: не вдалося зайняти його для цієї програми ({}: {})", serial,
                strings::utf8(error.path1()), error.code().message());
  }
  // Reached only from the catch: the claim failed for a reason other than a rival program, so the
  // load is not reported as busy.
  return OpenFailure::OTHER;
}

// Opened here, or why not, logged.
std::optional<OpenFailure> open_refused(Device& device, const std::string& label) {
  try {
    device.open();
    return std::nullopt;
  } catch (const std::exception& error) {
    log().warn("не відкрився {}: {}", label, error.what());
    device.close();
    // The failure kind survives only in OpenError; for another exception the cast gives null and
    // the answer is OTHER.
    const auto* refused = dynamic_cast<const OpenError*>(&error);
    return refused ? refused->failure() : OpenFailure::OTHER;
  }
}

// Where an unopened load tells why: its bound position, or the first unbound one without a load.
std::shared_ptr<Slot> place_of(const std::vector<std::shared_ptr<Slot>>& slots, const std::string& serial) {
  for (const auto& slot : slots) {
    // A serial bound to a position stops the search here even when that slot has a load, so its
    // failure never shows on a stranger's position.
    if (slot->position->serial == serial) return slot->device ? nullptr : slot;
  }
  for (const auto& slot : slots) {
    // A slot that already tells of a failure is skipped: with 1 and 2 both unbound and empty, the
    // first failure goes to 1 and the second to 2.
    if (!slot->device && !slot->unopened && slot->position->serial.empty()) return slot;
  }
  return nullptr;
}

// Brings the entries of one serial number together, which the refuse step in collect_devices
// relies on.
bool by_serial_then_path(const DeviceInfo& a, const DeviceInfo& b) {
  return std::tie(a.serial_number, a.path) < std::tie(b.serial_number, b.path);
}

}  // namespace

LoadClaims::LoadClaims(std::filesystem::path folder) : _folder(std::move(folder)) {}
LoadClaims::~LoadClaims() = default;

bool LoadClaims::claim(const std::string& serial) {
  auto lock = MachineLock::try_take(_folder / claim_file_name(serial));
  if (!lock) return false;
  // The lock lives in this entry; erasing the entry or destroying the object gives it up.
  _held.emplace_back(serial, std::move(lock));
  return true;
}

void LoadClaims::release(const std::string& serial) {
  std::erase_if(_held, [&](const auto& held) { return held.first == serial; });
}

FoundLoads collect_devices(LoadClaims& claims) {
  std::vector<DeviceInfo> found = hid::enumerate_devices();
  std::sort(found.begin(), found.end(), by_serial_then_path);
  FoundLoads collected;
  std::vector<std::string> serials;
  // Keeps one entry per serial by looking only at the last one, which suffices because the input
  // is sorted. OTHER followed by BUSY becomes BUSY, while BUSY followed by OTHER stays BUSY.
  const auto refuse = [&collected](const std::string& serial, OpenFailure failure) {
    if (collected.unopened.empty() || collected.unopened.back().serial != serial) {
      collected.unopened.push_back({serial, failure});
    } else if (failure != OpenFailure::OTHER) {
      collected.unopened.back().failure = failure;  // the entry that says most
    }
  };
  for (DeviceInfo& info : found) {
    const std::string serial = info.serial_number;
    if (serial.empty()) {
      log().error("прилад без серійного номера: {}", info.label());
      continue;
    }
    // Tested before claiming: this serial is already open here, and a further claim would run into
    // our own lock.
    if (std::find(serials.begin(), serials.end(), serial) != serials.end()) continue;
    if (const auto refused = claim_refused(claims, serial)) {
      refuse(serial, *refused);
      continue;
    }
    // Taken before info is moved into the transport below.
    const std::string label = info.label();
    auto device = std::make_shared<Device>(std::make_shared<HidTransport>(std::move(info)));
    if (const auto refused = open_refused(*device, label)) {
      claims.release(serial);  // another entry of the same serial may still open
      refuse(serial, *refused);
      continue;
    }
    serials.push_back(serial);
    collected.devices.push_back(std::move(device));
  }
  // A serial whose first entry failed and whose second opened is in both lists by now; the opened
  // one wins.
  std::erase_if(collected.unopened, [&serials](const UnopenedLoad& load) {
    return std::find(serials.begin(), serials.end(), load.serial) != serials.end();
  });
  return collected;
}

std::vector<std::shared_ptr<Slot>> build_slots(Config& config, const std::vector<std::shared_ptr<Device>>& devices,
                                               const std::vector<UnopenedLoad>& unopened) {
  if (config.positions.empty()) {
    config.bind(1, "");
    config.bind(2, "");
  }
  // A copy of the pointers: sorting it leaves the configuration's own order alone, while the
  // Position objects stay shared.
  std::vector<std::shared_ptr<Position>> positions = config.positions;
  std::stable_sort(positions.begin(), positions.end(),
                   [](const auto& a, const auto& b) { return a->number < b->number; });

  std::vector<std::shared_ptr<Device>> placed(positions.size());
  std::vector<std::shared_ptr<Device>> free_loads;
  for (const auto& device : devices) {
    const auto known = config.position_of(device->serial());
    const auto at = std::find(positions.begin(), positions.end(), known);
    // A second device for a position already filled goes to the free loads instead of replacing
    // the first.
    if (known && at != positions.end() && !placed[at - positions.begin()]) {
      placed[at - positions.begin()] = device;
    } else {
      free_loads.push_back(device);
    }
  }
  auto next_free = free_loads.begin();
  for (std::size_t i = 0; i < positions.size() && next_free != free_loads.end(); ++i) {
    // A position bound to an absent load stays reserved. With 1 bound to A, 2 and 3 unbound and
    // only B and C found, B goes to 2, C to 3 and 1 stays empty.
    if (placed[i] || !positions[i]->serial.empty()) continue;
    placed[i] = *next_free++;
    config.bind(positions[i]->number, placed[i]->serial());
  }

  std::vector<std::shared_ptr<Slot>> slots;
  for (std::size_t i = 0; i < positions.size(); ++i) slots.push_back(std::make_shared<Slot>(positions[i], placed[i]));
  for (const UnopenedLoad& load : unopened) {
    if (const auto slot = place_of(slots, load.serial)) slot->unopened = load.failure;
  }
  return slots;
}

std::string loads_beyond_positions(const std::vector<std::shared_ptr<Slot>>& slots,
                                   const std::vector<std::shared_ptr<Device>>& devices) {
  std::vector<std::string> beyond;
  for (const auto& device : devices) {
    // Compared by pointer, so the list must hold the very objects given to build_slots.
    const bool placed =
        std::any_of(slots.begin(), slots.end(), [&device](const auto& slot) { return slot->device == device; });
    if (!placed) beyond.push_back(device->serial());
  }
  if (beyond.empty()) return "";
  return fmt::format("знайдено навантажень: {}, позицій: {}; без позиції: {} (додайте позицію у файл налаштувань)",
                     devices.size(), slots.size(), fmt::join(beyond, ", "));
}

}  // namespace stand::app
