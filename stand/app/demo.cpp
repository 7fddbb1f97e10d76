#include "stand/app/demo.h"

#include <fmt/format.h>

namespace stand::app {

void apply_demo_settings(Config& config, int loads) {
  config.spreadsheet.clear();
  config.database = "stand.db";
  config.operator_ = "Демонстрація";
  config.stand = "SIM";
  config.positions.clear();
  for (int number = 1; number <= loads; ++number) config.bind(number, "");
}

SimulatedLoads simulated_loads(int count) {
  SimulatedLoads loads;
  for (int n = 1; n <= count; ++n) {
    const std::string tag = fmt::format("sim{}", n);
    DeviceInfo info = SimulatedLoad::default_info();
    info.path = Bytes(tag.begin(), tag.end());
    info.serial_number = fmt::format("SIM-{:04d}", n);
    Cell cell;
    cell.capacity_ah = 2.9 + 0.1 * n;
    auto transport = std::make_shared<SimulatedLoad>(std::move(info), cell);
    transport->speed = DEMO_SPEED;
    auto device = std::make_shared<Device>(transport);
    device->open();
    loads.devices.push_back(std::move(device));
    loads.transports.push_back(std::move(transport));
  }
  return loads;
}

}  // namespace stand::app
