/*
 * Builds the display and log texts of a device from its stored fields alone, putting substitutes
 * where the system reported nothing.
 */
#include "stand/link/transport.h"

#include <fmt/format.h>

#include "stand/util/text.h"

namespace stand {

std::string DeviceInfo::ids() const { return fmt::format("{:04x}:{:04x}", vendor_id, product_id); }

std::string DeviceInfo::label() const {
  std::string name = strings::trimmed(product);
  if (name.empty()) name = "HID-пристрій";
  // Units of one model share their ids, so the serial number is preferred.
  if (!serial_number.empty()) return fmt::format("{} ({})", name, serial_number);
  return fmt::format("{} [{}]", name, ids());
}

std::string DeviceInfo::describe() const {
  std::string line =
      fmt::format("{}, виробник: {}, назва: {}, серійний: {}", ids(), manufacturer.empty() ? "?" : manufacturer,
                  product.empty() ? "?" : product, serial_number.empty() ? "—" : serial_number);
  // Interface 0 is a real number and is printed.
  if (interface >= 0) line += fmt::format(", інтерфейс: {}", interface);
  // Width 6 includes the "0x": 1 prints as 0x0001.
  if (usage_page != 0) line += fmt::format(", usage: {:#06x}/{:#06x}", usage_page, usage);
  return line;
}

}  // namespace stand
