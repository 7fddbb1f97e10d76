// Built only into the stand-in hidapi library: loaded into a program, the bus takes its devices
// from FAKE_HID_BUS (format in fake_hid_bus.h).

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "fakes/fake_hid_bus.h"

namespace {

[[maybe_unused]] const bool configured_from_environment = [] {
  const char* description = std::getenv("FAKE_HID_BUS");
  if (description == nullptr) return false;
  try {
    stand::fakes::hid_bus::configure(description);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    std::abort();  // a test that describes a bus wrongly must not pass on an empty one
  }
  return true;
}();

}  // namespace
