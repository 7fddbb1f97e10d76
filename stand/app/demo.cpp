#include "stand/app/demo.h"

#include <fmt/format.h>

#include <array>
#include <random>
#include <utility>

#include "stand/util/logging.h"

namespace stand::app {
namespace {

spdlog::logger& log() {
  static const auto logger = logging::get("demo");
  return *logger;
}

// Open-circuit voltage of a lithium-ion cell against its charge level: the rise to 4.2 V when
// full, the long plateau around 3.6-3.9 V and the knee below 3.4 V. Below the knee the table runs
// on to 2.0 V over the last eight percent instead of a sheer drop: at the demonstration's speed a
// poll a second is two minutes of the cell's life, about 2 % of a small cell at 1 A, and the
// session wants three readings at or below the usual 2.8 V cutoff before the cell is empty and
// the load switches itself off.
constexpr std::array<std::pair<double, double>, 13> LI_ION_OPEN_CURVE = {{
    {0.00, 2.00},
    {0.04, 2.50},
    {0.08, 2.85},
    {0.11, 3.15},
    {0.15, 3.35},
    {0.22, 3.50},
    {0.35, 3.62},
    {0.50, 3.72},
    {0.65, 3.82},
    {0.80, 3.95},
    {0.90, 4.05},
    {0.97, 4.13},
    {1.00, 4.20},
}};

constexpr unsigned DEMO_SEED = 2718;  // any fixed number: the same cells in every demonstration

// Three boxes and the reject box, so that a batch of the cells above spreads over all of them.
const Grading DEMO_GRADING{{{"A", 2.8, 40.0}, {"B", 2.4, 60.0}, {"C", 2.0, 80.0}}, DEFAULT_REJECT_GRADE};

}  // namespace

Cell demo_cell(int position, int index) {
  std::mt19937 draw(DEMO_SEED + static_cast<unsigned>(position));
  std::uniform_real_distribution<double> capacity(DEMO_MIN_AH, DEMO_MAX_AH);
  std::uniform_real_distribution<double> ohms(DEMO_MIN_OHMS, DEMO_MAX_OHMS);
  Cell cell;
  for (int i = 0; i <= index; ++i) {
    cell.capacity_ah = capacity(draw);
    cell.internal_ohms = ohms(draw);
  }
  cell.full_volts = LI_ION_OPEN_CURVE.back().second;
  cell.empty_volts = LI_ION_OPEN_CURVE.front().second;
  cell.open_curve = LI_ION_OPEN_CURVE;
  return cell;
}

void apply_demo_settings(Config& config, int loads) {
  config.spreadsheet.clear();
  config.lab_database.reset();  // simulated results stay out of the lab's records too
  config.lab_database_error.clear();
  config.database = "stand.db";
  config.operator_ = "Демонстрація";
  config.stand = "SIM";
  config.positions.clear();
  for (int number = 1; number <= loads; ++number) config.bind(number, "");
  config.grading = DEMO_GRADING;
}

SimulatedLoads simulated_loads(int count) {
  SimulatedLoads loads;
  for (int n = 1; n <= count; ++n) {
    const std::string tag = fmt::format("sim{}", n);
    DeviceInfo info = SimulatedLoad::default_info();
    info.path = Bytes(tag.begin(), tag.end());
    info.serial_number = fmt::format("SIM-{:04d}", n);
    auto transport = std::make_shared<SimulatedLoad>(std::move(info), demo_cell(n));
    transport->speed = DEMO_SPEED;
    auto device = std::make_shared<Device>(transport);
    device->open();
    loads.devices.push_back(std::move(device));
    loads.transports.push_back(std::move(transport));
  }
  return loads;
}

DemoCells::DemoCells(std::vector<std::shared_ptr<SimulatedLoad>> loads) {
  for (auto& load : loads) {
    _places.push_back({.load = std::move(load)});
    _log_cell(_places.back(), static_cast<int>(_places.size()), _places.back().load->cell_now());
  }
}

void DemoCells::before_start(const Plan& plan) {
  if (plan.position < 1 || plan.position > static_cast<int>(_places.size())) return;
  Place& place = _places[plan.position - 1];
  // The cell on the load takes the first id it is started under.
  const bool named_another = place.cell_id && *place.cell_id != plan.cell;
  const bool spent = place.load->cell_now().volts_under(plan.current_a) <= plan.cutoff_v;
  place.cell_id = plan.cell;
  if (!named_another && !spent) return;
  const Cell fresh = demo_cell(plan.position, place.cells_used++);
  place.load->swap_cell(fresh);
  _log_cell(place, plan.position, fresh);
}

void DemoCells::_log_cell(const Place& place, int position, const Cell& cell) {
  log().info("позиція {}: на {} елемент №{}, справжні {:.3f} Аг і {:.1f} мОм", position,
             place.load->info().serial_number, place.cells_used, cell.capacity_ah, cell.internal_ohms * 1000.0);
}

}  // namespace stand::app
