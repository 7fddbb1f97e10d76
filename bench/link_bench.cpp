// The program's own cost of talking to a load: a real exchange costs at least two USB
// full-speed frames (~2 ms), so a simulated exchange must stay under 20 µs.

#include <benchmark/benchmark.h>

#include "fakes/fake_hid_bus.h"
#include "stand/link/device.h"
#include "stand/link/hid.h"
#include "stand/link/protocol.h"
#include "stand/link/simulator.h"

namespace stand {
namespace {

void BuildRequest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(protocol::set_current(1.5));
}
BENCHMARK(BuildRequest);

void ParseTelemetry(benchmark::State& state) {
  const Bytes frame = protocol::measure_reply(Telemetry{.volts = 3.7, .amps = 1.0, .load_on = true});
  for (auto _ : state) benchmark::DoNotOptimize(protocol::parse_telemetry(frame));
}
BENCHMARK(ParseTelemetry);

// A simulated load switched on at 1 A with a cell that never runs empty.
std::shared_ptr<SimulatedLoad> running_sim() {
  auto sim = std::make_shared<SimulatedLoad>();
  sim->cell = Cell{.capacity_ah = 1e9};
  sim->open();
  sim->write(protocol::set_current(1.0));
  sim->write(protocol::load_on());
  return sim;
}

// The simulator alone: the floor under every controller figure below.
void SimulatedMeasureExchange(benchmark::State& state) {
  const auto sim = running_sim();
  const Bytes request = protocol::ask_measure();
  for (auto _ : state) {
    sim->write(request);
    benchmark::DoNotOptimize(protocol::parse_telemetry(*sim->read(std::chrono::milliseconds::zero())));
  }
}
BENCHMARK(SimulatedMeasureExchange);

void DeviceMeasure(benchmark::State& state) {
  Device device(running_sim());
  for (auto _ : state) benchmark::DoNotOptimize(device.measure());
}
BENCHMARK(DeviceMeasure);

// The whole confirmed ON: command, measurement, confirmation by the flag.
void DeviceLoadOnConfirmed(benchmark::State& state) {
  const auto sim = running_sim();
  Device device(sim);
  for (auto _ : state) {
    sim->load_on = false;  // as if switched off at the load, so that every round really switches
    benchmark::DoNotOptimize(device.load(true));
  }
}
BENCHMARK(DeviceLoadOnConfirmed);

// The controller over the HID link, on a simulated load of the fake HID bus.
void DeviceMeasureOverHid(benchmark::State& state) {
  fakes::hid_bus::reset();
  fakes::hid_bus::add_load("SIM-0001")->load->cell = Cell{.capacity_ah = 1e9};
  hid::ApiOverride api(fakes::hid_bus::table());
  {
    Device device(std::make_shared<HidTransport>(hid::enumerate_devices().at(0)));
    OpenScope<Device> scope(device);
    device.load(true);
    for (auto _ : state) benchmark::DoNotOptimize(device.measure());
  }
  fakes::hid_bus::reset();
}
BENCHMARK(DeviceMeasureOverHid);

}  // namespace
}  // namespace stand
