#pragma once

// The demonstration mode and the smoke test run the whole program on simulated loads: its own
// configuration and database, no spreadsheet, N simulators that go 120 times faster than life.

#include <memory>
#include <vector>

#include "stand/config/config.h"
#include "stand/link/device.h"
#include "stand/link/simulator.h"

namespace stand::app {

constexpr const char* DEMO_FOLDER = "demo";
constexpr const char* DEMO_TITLE = "ДЕМОРЕЖИМ: імітатори DL24, запис у Google вимкнено";
constexpr double DEMO_SPEED = 120.0;

// Whatever the file says: no spreadsheet, "stand.db" beside it, the demonstration's operator and
// stand, and `loads` new unbound positions with default set-points.
void apply_demo_settings(Config& config, int loads);

// The simulated loads "SIM-0001".. with their transports, which the smoke test inspects.
struct SimulatedLoads {
  std::vector<std::shared_ptr<Device>> devices;
  std::vector<std::shared_ptr<SimulatedLoad>> transports;
};

// `count` simulated loads, each opened, load n with a full cell of 2.9 + 0.1 n Ah.
SimulatedLoads simulated_loads(int count);

}  // namespace stand::app
