#pragma once

// The real link to the loads: finding them among the machine's USB HID devices, and moving raw
// 64-byte reports to and from one of them through hidapi.

#include <array>
#include <cstdint>
#include <vector>

#include "stand/link/hid_library.h"
#include "stand/link/transport.h"

namespace stand {

namespace hid {

constexpr std::size_t REPORT_SIZE = 64;  // bytes of report data, without the report-id byte

struct HidIds {
  int vendor_id = 0;
  int product_id = 0;
  bool operator==(const HidIds&) const = default;
};

// What to do about a load the user may not open (OpenFailure::NO_ACCESS), for the operator (the
// window) and support (the probe).
constexpr const char* NO_ACCESS_ADVICE =
    "Встановіть пакет zapusk (він дає доступ до навантажень) або правило udev з README, потім "
    "перепідʼєднайте прилад і запустіть програму знову.";

// Vendor and product ids that count as a load.
constexpr std::array<HidIds, 1> KNOWN_HID_IDS{HidIds{0x0483, 0x5750}};

// The HID devices with the wanted ids (`KNOWN_HID_IDS` when `ids` is empty), or every HID device
// with `include_all`; sorted by serial number, then path, devices without a serial number first.
// TransportError when hidapi is not installed.
std::vector<DeviceInfo> enumerate_devices(const std::vector<HidIds>& ids = {}, bool include_all = false);

}  // namespace hid

class HidTransport : public Transport {
 public:
  // `report_id` goes in front of every output report; 0 for a device without numbered reports.
  explicit HidTransport(DeviceInfo info, std::uint8_t report_id = 0);
  ~HidTransport() override;
  HidTransport(const HidTransport&) = delete;
  HidTransport& operator=(const HidTransport&) = delete;

  const DeviceInfo& info() const override { return _info; }
  // Opens by path, or by vendor and product id when the path is empty; does nothing when open.
  void open() override;
  // Does nothing when closed; the handle is forgotten even if closing fails.
  void close() override;
  // Sends the report id and the payload padded with zeros to 64 bytes; returns 65.
  std::size_t write(ByteView payload) override;
  // Waits at most `timeout` for one input report; a zero or negative one does not wait.
  std::optional<Bytes> read(std::chrono::milliseconds timeout) override;

  std::uint8_t report_id() const { return _report_id; }

 private:
  DeviceInfo _info;
  std::uint8_t _report_id;
  HidApi _api{};                  // the table the handle was opened with
  hid_device* _handle = nullptr;  // absent while closed
};

}  // namespace stand
