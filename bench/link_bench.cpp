// The program's own cost of talking to a load: a real exchange costs at least two USB
// full-speed frames (~2 ms), so a simulated exchange must stay under 20 µs.

#include <benchmark/benchmark.h>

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

void SimulatedMeasureExchange(benchmark::State& state) {
  FakeTransport sim;
  sim.cell = Cell{.capacity_ah = 1e9};
  sim.open();
  sim.write(protocol::set_current(1.0));
  sim.write(protocol::load_on());
  const Bytes request = protocol::ask_measure();
  for (auto _ : state) {
    sim.write(request);
    benchmark::DoNotOptimize(protocol::parse_telemetry(*sim.read()));
  }
}
BENCHMARK(SimulatedMeasureExchange);

}  // namespace
}  // namespace stand
