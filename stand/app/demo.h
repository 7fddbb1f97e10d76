#pragma once

// The demonstration mode and the smoke test run the whole program on simulated loads: its own
// configuration and database, no spreadsheet, N simulators that go 120 times faster than life.
// In the demonstration each position has cells of its own, as a real batch would, which the
// operator swaps between runs.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stand/config/config.h"
#include "stand/discharge/session.h"
#include "stand/link/device.h"
#include "stand/link/simulator.h"

namespace stand::app {

constexpr const char* DEMO_FOLDER = "demo";
constexpr const char* DEMO_TITLE = "ДЕМОРЕЖИМ: імітатори DL24, запис у Google вимкнено";
constexpr double DEMO_SPEED = 120.0;

// Whatever the file says: no spreadsheet and no lab database, "stand.db" beside it, the demonstration's operator and
// stand, `loads` new unbound positions with default set-points, and grades that sort the
// demonstration's cells into several boxes.
void apply_demo_settings(Config& config, int loads);

// The simulated loads "SIM-0001".. with their transports, which the smoke test inspects. The
// demonstration's positions are unbound, so the n-th load stands at position n.
struct SimulatedLoads {
  std::vector<std::shared_ptr<Device>> devices;
  std::vector<std::shared_ptr<SimulatedLoad>> transports;
};

// The demonstration's cells: capacities and resistances of a real batch.
constexpr double DEMO_MIN_AH = 1.8;
constexpr double DEMO_MAX_AH = 3.2;
constexpr double DEMO_MIN_OHMS = 0.020;
constexpr double DEMO_MAX_OHMS = 0.090;

// The `index`-th cell of position `position`'s own sequence, the same in every demonstration:
// full, of a capacity and resistance within the ranges above, with a lithium-ion cell's
// open-circuit voltage curve.
Cell demo_cell(int position, int index = 0);

// `count` simulated loads, each opened, load n with the first cell of position n.
SimulatedLoads simulated_loads(int count);

// The operator's cell swaps in the demonstration: before a start, a position takes the next
// cell of its sequence when the operator named another cell there since the last start, or when
// the cell on the load is already down to the start's cutoff. Each cell's true values are logged
// when it goes on the load, so the stand's measurements can be checked against them.
class DemoCells {
 public:
  // `loads[i]` stands at position i + 1; their first cells are logged here.
  explicit DemoCells(std::vector<std::shared_ptr<SimulatedLoad>> loads);

  // For the runtime's `before_start`: called on the operator's thread only.
  void before_start(const Plan& plan);

 private:
  struct Place {
    std::shared_ptr<SimulatedLoad> load;
    int cells_used = 1;
    std::optional<std::string> cell_id;  // the id the cell on the load was started under
  };
  static void _log_cell(const Place& place, int position, const Cell& cell);

  std::vector<Place> _places;
};

}  // namespace stand::app
