/*
 * Pins the texts a DeviceInfo gives of itself: label, ids and full description. load() fixes the
 * ids at 0483:5750 and leaves the fields it does not name at their defaults, so the results turn
 * on the product and serial passed in.
 */
#include <gtest/gtest.h>

#include "stand/link/transport.h"

namespace stand {
namespace {

DeviceInfo load(std::string product, std::string serial) {
  return DeviceInfo{
      .vendor_id = 0x0483, .product_id = 0x5750, .serial_number = std::move(serial), .product = std::move(product)};
}

TEST(DeviceInfo, LabelNamesProductWithSerialOrIds) {
  EXPECT_EQ(load(" DL24 ", "123").label(), "DL24 (123)");
  EXPECT_EQ(load("DL24", "SIM-0001").label(), "DL24 (SIM-0001)");
  EXPECT_EQ(load("", "").label(), "HID-пристрій [0483:5750]");
  // A product of spaces alone counts as missing, yet the serial still takes precedence over the
  // ids.
  EXPECT_EQ(load("  ", "77").label(), "HID-пристрій (77)");
}

TEST(DeviceInfo, IdsAreFourLowercaseHexDigitsEach) {
  EXPECT_EQ(DeviceInfo{}.ids(), "0000:0000");
  EXPECT_EQ((DeviceInfo{.vendor_id = 0xABC, .product_id = 0x5750}).ids(), "0abc:5750");
}

TEST(DeviceInfo, DescribeListsOnlyWhatTheSystemReported) {
  EXPECT_EQ(load("", "").describe(), "0483:5750, виробник: ?, назва: ?, серійний: —");

  DeviceInfo full = load("DL24", "SIM-0001");
  full.manufacturer = "ATORCH";
  full.interface = 0;
  full.usage_page = 0xFF00;
  full.usage = 1;
  EXPECT_EQ(full.describe(),
            "0483:5750, виробник: ATORCH, назва: DL24, серійний: SIM-0001, інтерфейс: 0, usage: 0xff00/0x0001");
}

}  // namespace
}  // namespace stand
