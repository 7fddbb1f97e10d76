// Built only into the stand-in hidapi library: loaded into a program, the bus takes its devices
// from FAKE_HID_BUS and the pace of its waits from FAKE_HID_WAIT_SCALE (see fake_hid_bus.h).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "fakes/fake_hid_bus.h"

namespace {

namespace bus = stand::fakes::hid_bus;

[[maybe_unused]] const bool configured_from_environment = [] {
  const char* description = std::getenv("FAKE_HID_BUS");
  const char* wait_scale = std::getenv("FAKE_HID_WAIT_SCALE");
  try {
    if (description != nullptr) bus::configure(description);
    if (wait_scale != nullptr) {
      const double scale = std::stod(wait_scale);
      bus::on_wait([scale](int ms) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(std::max(ms, 0) * scale));
      });
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    std::abort();  // a test that describes a bus wrongly must not pass on an empty one
  }
  return description != nullptr;
}();

}  // namespace
