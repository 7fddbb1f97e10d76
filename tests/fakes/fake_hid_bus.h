#pragma once

// A USB HID bus in memory behind hidapi's own C functions (hid_enumerate, hid_open_path, ...).
// Unit tests install `hid_bus::table()` in place of the system's library; the same code built as
// a shared library named like hidapi stands in for it in whole programs, and then reads its
// devices from the environment variable FAKE_HID_BUS when it is loaded.
//
// FAKE_HID_BUS: entries separated by commas, each "kind[:serial[:count]]"; an empty or missing
// serial means the device reports none. Devices get the paths fake-hid/001, fake-hid/002, ... in
// the order given. Kinds:
//   sim          a simulated DL24 (vendor 0x0483, product 0x5750) that answers requests
//   silent       a DL24 that never sends a report: every read waits its whole time-out
//   chatty       a simulated DL24 that first sends `count` measurement reports unasked (default 30)
//   ragged       as chatty, but every third of those reports is cut to its first 10 bytes
//   noisy        a simulated DL24 that sends a short fragment and a garbage report before each reply
//   fail-open    a DL24 that cannot be opened: permission denied, as without a device rule
//   busy         a DL24 that cannot be opened: another program holds it
//   fail-write   a DL24 whose every write fails
//   short-write  a DL24 whose writes report `count` bytes written (default 10)
//   fail-read    a DL24 whose every read fails
//   vanish       a simulated DL24 that leaves the bus after `count` reads (default 1)
//   slow-open    a simulated DL24 whose opening takes `count` milliseconds (default 2000)
//   other        a HID device that is not a load (vendor 0x1234, product 0x5678)
// Example: FAKE_HID_BUS="sim:SIM-0001,silent:SIM-0002,vanish:SIM-0003:5,other"
//
// FAKE_HID_WAIT_SCALE: a factor for the real time that a read finding nothing waits (default 1),
// so that whole programs run their time-outs quickly against the shared build.

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "stand/link/hid_library.h"
#include "stand/link/simulator.h"

namespace stand::fakes {

// One device on the bus: what enumeration reports, how it behaves, and what the host did to it.
struct FakeHidDevice {
  DeviceInfo info;                      // empty texts are reported as absent
  std::shared_ptr<SimulatedLoad> load;  // answers the requests; none: the device never answers
  bool fail_open = false;
  int open_errno = EACCES;  // what a failed open leaves in errno
  bool fail_write = false;
  int short_write = -1;  // count that hid_write reports; -1: the full length
  bool fail_read = false;
  int vanish_after_reads = -1;              // read calls served before the device leaves the bus; -1: never
  std::chrono::milliseconds open_delay{0};  // how long opening it takes
  bool noisy = false;                       // each reply comes after a fragment of it and a garbage report
  std::deque<Bytes> outbox;                 // reports waiting to be read, oldest first

  // What happened, for the tests to look at.
  std::vector<Bytes> written;  // every output report as hid_write received it
  int opens = 0;
  int closes = 0;
  int reads = 0;
  bool blocking = false;  // the last hid_set_nonblocking asked for blocking reads
  bool gone = false;      // left the bus: no longer listed, every call on it fails
};

namespace hid_bus {

constexpr int OTHER_VENDOR_ID = 0x1234;
constexpr int OTHER_PRODUCT_ID = 0x5678;

// hidapi's functions over this bus, to install with hid::ApiOverride.
HidApi table();

// Empties the bus, forgets the last error and restores waiting in real time.
void reset();

// Puts a device on the bus and returns it for the test to steer and inspect; an empty path is
// replaced by the next fake-hid/NNN.
std::shared_ptr<FakeHidDevice> add(FakeHidDevice device);

// A simulated DL24 with this serial number (none when empty), answering through a SimulatedLoad.
std::shared_ptr<FakeHidDevice> add_load(const std::string& serial);

// Adds the devices of a FAKE_HID_BUS description; std::invalid_argument for an unknown kind.
void configure(std::string_view description);

// What a read that finds nothing to deliver does with its time-out (milliseconds). By default it
// sleeps, as the real library blocks; unit tests advance their clock instead.
void on_wait(std::function<void(int ms)> wait);

}  // namespace hid_bus
}  // namespace stand::fakes
