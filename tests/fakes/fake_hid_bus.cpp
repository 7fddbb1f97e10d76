/*
 * Implements hidapi's C entry points over one process-wide list of devices held in memory. A write
 * goes to the device's simulated load, whose replies are moved at once into the device's outbox,
 * and a later read takes them from there one report at a time. Faults are fields of the device,
 * checked as each call arrives. One non-recursive mutex guards the list and the devices, so
 * helpers that touch them expect the caller to hold it, and public functions that take it must not
 * be called with it held.
 */
#include "fakes/fake_hid_bus.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "stand/util/text.h"

using stand::Bytes;
using stand::fakes::FakeHidDevice;

// The handle hidapi hands out; opaque to its users.
struct hid_device_ {
  // Shared with the bus, so an open handle stays usable after reset() has emptied the list.
  std::shared_ptr<FakeHidDevice> device;
  std::wstring error;  // what hid_error(handle) returns
};

namespace stand::fakes::hid_bus {
namespace {

constexpr int DEFAULT_UNASKED = 30;
constexpr int DEFAULT_SHORT_WRITE = 10;
constexpr int DEFAULT_VANISH_AFTER = 1;
constexpr int DEFAULT_OPEN_DELAY_MS = 2000;
// post_replies takes this many bytes from the front of a reply, so a reply must be at least this
// long.
constexpr std::size_t FRAGMENT_SIZE = 10;
constexpr std::uint8_t GARBAGE_BYTE = 0x5A;

// hidapi blocks for the time-out; a negative one, "for ever", is taken as none here.
void sleep_for_real(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::max(ms, 0))); }

struct Bus {
  std::mutex lock;  // guards everything below and every device on the bus
  std::vector<std::shared_ptr<FakeHidDevice>> devices;
  int next_path = 1;
  // Kept apart from the handles' errors because a failed open has no handle to store its text in.
  std::wstring error;  // what hid_error(NULL) returns
  std::function<void(int ms)> wait = sleep_for_real;
};

// Built on first use, so code that runs during static initialisation can already reach it.
Bus& bus() {
  static Bus instance;
  return instance;
}

// Returns null for an empty text, which is how a record shows an absent string. The caller owns
// the array and must free it with delete[].
wchar_t* wide_copy(const std::string& text) {
  if (text.empty()) return nullptr;
  const std::wstring wide = strings::to_wide(text);
  auto* copy = new wchar_t[wide.size() + 1];
  std::copy(wide.begin(), wide.end(), copy);
  copy[wide.size()] = 0;
  return copy;
}

hid_device_info* make_record(const DeviceInfo& info) {
  // The braces zero the record, so its next pointer is null and ends the list until another record
  // is linked.
  auto* record = new hid_device_info{};
  record->path = new char[info.path.size() + 1];
  std::copy(info.path.begin(), info.path.end(), record->path);
  record->path[info.path.size()] = 0;
  record->vendor_id = static_cast<unsigned short>(info.vendor_id);
  record->product_id = static_cast<unsigned short>(info.product_id);
  record->serial_number = wide_copy(info.serial_number);
  record->manufacturer_string = wide_copy(info.manufacturer);
  record->product_string = wide_copy(info.product);
  record->usage_page = static_cast<unsigned short>(info.usage_page);
  record->usage = static_cast<unsigned short>(info.usage);
  record->interface_number = info.interface;
  record->bus_type = HID_API_BUS_USB;
  return record;
}

// Zero is a wildcard for either id: 0x0483 with product 0 matches every device of that vendor.
bool matches(const DeviceInfo& info, unsigned short vendor_id, unsigned short product_id) {
  return (vendor_id == 0 || info.vendor_id == vendor_id) && (product_id == 0 || info.product_id == product_id);
}

// Needs the bus lock. A missing or departed device gives ENOENT, but fail_open takes precedence
// and gives the device's own open_errno, even if it has also left the bus.
hid_device* open_device(const std::shared_ptr<FakeHidDevice>& device, const std::string& why_not) {
  if (!device || device->gone || device->fail_open) {
    const int error = device && device->fail_open ? device->open_errno : ENOENT;
    // hidapi's words under the C locale, whatever the test's own
    const char* reason = error == EBUSY    ? "Device or resource busy"
                         : error == EACCES ? "Permission denied"
                                           : "No such device";
    bus().error = strings::to_wide(fmt::format("{}: {}", why_not, reason));
    errno = error;  // last: hidapi's caller reads it straight after the call
    return nullptr;
  }
  ++device->opens;
  // The delay passes with the bus lock held, so other calls on the bus wait for it too.
  std::this_thread::sleep_for(device->open_delay);
  if (device->load) device->load->open();
  // After a successful open, hid_error(NULL) goes back to "Success".
  bus().error.clear();
  return new hid_device_{device, {}};
}

int fail(hid_device* handle, const char* error) {
  handle->error = strings::to_wide(error);
  return -1;
}

// The reply to a request, preceded by noise when the device makes some.
void post_replies(FakeHidDevice& device) {
  // Drains the load with a zero time-out until it has nothing more, so one request may queue
  // several replies.
  while (std::optional<Bytes> reply = device.load->read(std::chrono::milliseconds::zero())) {
    if (device.noisy) {
      // Both noise reports are built before the reply is moved away. A noisy reply of n bytes
      // becomes three reports: its first 10 bytes, n garbage bytes, then the reply itself.
      device.outbox.emplace_back(reply->begin(), reply->begin() + static_cast<std::ptrdiff_t>(FRAGMENT_SIZE));
      device.outbox.emplace_back(reply->size(), GARBAGE_BYTE);
    }
    device.outbox.push_back(std::move(*reply));
  }
}

DeviceInfo load_info(const std::string& serial) {
  DeviceInfo info = SimulatedLoad::default_info();
  // An empty path makes add_locked assign the next one on the bus.
  info.path.clear();
  info.serial_number = serial;
  info.interface = 0;
  return info;
}

std::shared_ptr<FakeHidDevice> add_locked(FakeHidDevice device) {
  Bus& b = bus();
  // The number is used up even when the device brings its own path: if the first device has one,
  // the second still becomes fake-hid/002.
  const std::string path = fmt::format("fake-hid/{:03}", b.next_path++);
  if (device.info.path.empty()) device.info.path.assign(path.begin(), path.end());
  auto shared = std::make_shared<FakeHidDevice>(std::move(device));
  b.devices.push_back(shared);
  return shared;
}

DeviceInfo other_info(const std::string& serial) {
  return DeviceInfo{.vendor_id = OTHER_VENDOR_ID,
                    .product_id = OTHER_PRODUCT_ID,
                    .serial_number = serial,
                    .manufacturer = "Fake Devices",
                    .product = "Fake keyboard",
                    .interface = 0,
                    .usage_page = 1,
                    .usage = 6};
}

// Measurement reports as the load would send them unasked; `ragged` cuts every third short.
void queue_unasked(FakeHidDevice& device, int count, bool ragged = false) {
  // A separate load produces these reports, so the device's own load has seen no requests when the
  // host opens it.
  SimulatedLoad talker(device.info);
  talker.open();
  for (int i = 0; i < count; ++i) {
    talker.write(protocol::ask_measure());
    Bytes report = *talker.read(std::chrono::milliseconds::zero());
    // With a count of 7, the reports at indices 2 and 5 are cut.
    if (ragged && i % 3 == 2) report.resize(FRAGMENT_SIZE);
    device.outbox.push_back(std::move(report));
  }
}

// The order matters: "other" and "silent" return before a load is attached, and the kinds below
// share one. A count is ignored by kinds that have no use for it.
FakeHidDevice describe_entry(std::string_view kind, const std::string& serial, std::optional<int> count) {
  if (kind == "other") return FakeHidDevice{.info = other_info(serial)};
  FakeHidDevice device{.info = load_info(serial)};
  if (kind == "silent") return device;
  device.load = std::make_shared<SimulatedLoad>(device.info);
  if (kind == "sim") {
    // answers and nothing else
  } else if (kind == "chatty") {
    queue_unasked(device, count.value_or(DEFAULT_UNASKED));
  } else if (kind == "ragged") {
    queue_unasked(device, count.value_or(DEFAULT_UNASKED), true);
  } else if (kind == "noisy") {
    device.noisy = true;
  } else if (kind == "fail-open") {
    device.fail_open = true;
  } else if (kind == "busy") {
    device.fail_open = true;
    device.open_errno = EBUSY;
  } else if (kind == "fail-write") {
    device.fail_write = true;
  } else if (kind == "short-write") {
    device.short_write = count.value_or(DEFAULT_SHORT_WRITE);
  } else if (kind == "fail-read") {
    device.fail_read = true;
  } else if (kind == "vanish") {
    device.vanish_after_reads = count.value_or(DEFAULT_VANISH_AFTER);
  } else if (kind == "slow-open") {
    device.open_delay = std::chrono::milliseconds(count.value_or(DEFAULT_OPEN_DELAY_MS));
  } else {
    throw std::invalid_argument(fmt::format("FAKE_HID_BUS: невідомий вид пристрою «{}»", kind));
  }
  return device;
}

}  // namespace

void reset() {
  std::lock_guard guard(bus().lock);
  bus().devices.clear();
  bus().next_path = 1;
  bus().error.clear();
  bus().wait = sleep_for_real;
}

std::shared_ptr<FakeHidDevice> add(FakeHidDevice device) {
  std::lock_guard guard(bus().lock);
  return add_locked(std::move(device));
}

std::shared_ptr<FakeHidDevice> add_load(const std::string& serial) {
  FakeHidDevice device{.info = load_info(serial)};
  device.load = std::make_shared<SimulatedLoad>(device.info);
  return add(std::move(device));
}

// Entries are added one by one, so those before a faulty entry are already on the bus when it
// throws.
void configure(std::string_view description) {
  std::size_t at = 0;
  // The last entry sets `at` to size + 1, which ends the loop. Empty entries, as from a trailing
  // comma, are skipped.
  while (at <= description.size()) {
    const std::size_t end = std::min(description.find(',', at), description.size());
    const std::string entry = strings::trimmed(description.substr(at, end - at));
    at = end + 1;
    if (entry.empty()) continue;
    const std::size_t first = entry.find(':');
    // For "vanish:SIM-0003:5" the colons are at 6 and 15, so the serial is the 8 characters from 7
    // and the count is 5. Without a second colon the length is huge and substr stops at the end.
    const std::size_t second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
    const std::string kind = entry.substr(0, first);
    const std::string serial = first == std::string::npos ? "" : entry.substr(first + 1, second - first - 1);
    std::optional<int> count;
    // std::stoi throws std::invalid_argument for an empty or non-numeric count.
    if (second != std::string::npos) count = std::stoi(entry.substr(second + 1));
    add(describe_entry(kind, serial, count));
  }
}

void on_wait(std::function<void(int ms)> wait) {
  std::lock_guard guard(bus().lock);
  // An empty function restores real sleeping, so a read always has something to call.
  bus().wait = wait ? std::move(wait) : sleep_for_real;
}

HidApi table() {
  return HidApi{&hid_init,  &hid_enumerate,    &hid_free_enumeration,
                &hid_open,  &hid_open_path,    &hid_set_nonblocking,
                &hid_write, &hid_read_timeout, &hid_close,
                &hid_error};
}

}  // namespace stand::fakes::hid_bus

namespace bus = stand::fakes::hid_bus;

extern "C" {

int hid_init() { return 0; }

hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  std::lock_guard guard(bus::bus().lock);
  hid_device_info* first = nullptr;
  // Points at the link to fill next, which keeps the records in bus order without a special case
  // for the first.
  hid_device_info** tail = &first;
  for (const auto& device : bus::bus().devices) {
    if (device->gone || !bus::matches(device->info, vendor_id, product_id)) continue;
    *tail = bus::make_record(device->info);
    tail = &(*tail)->next;
  }
  return first;
}

void hid_free_enumeration(hid_device_info* devices) {
  while (devices != nullptr) {
    // The next pointer must be read before its record is deleted.
    hid_device_info* next = devices->next;
    delete[] devices->path;
    delete[] devices->serial_number;
    delete[] devices->manufacturer_string;
    delete[] devices->product_string;
    delete devices;
    devices = next;
  }
}

hid_device* hid_open_path(const char* path) {
  std::lock_guard guard(bus::bus().lock);
  const std::string wanted(path);
  std::shared_ptr<FakeHidDevice> found;
  for (const auto& device : bus::bus().devices) {
    // The search does not stop at a match, so the last of several devices with one path wins.
    // Departed devices are found too, and open_device refuses them.
    if (std::string(device->info.path.begin(), device->info.path.end()) == wanted) found = device;
  }
  return bus::open_device(found, fmt::format("Failed to open a device with path '{}'", wanted));
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* /*serial_number*/) {
  std::lock_guard guard(bus::bus().lock);
  for (const auto& device : bus::bus().devices) {
    if (!device->gone && bus::matches(device->info, vendor_id, product_id)) {
      // Only the first match is tried: if it fails to open, later ones are not considered.
      return bus::open_device(device, "Failed to open a device with requested VID/PID");
    }
  }
  return bus::open_device(nullptr, "Device with requested VID/PID/(SerialNumber) not found");
}

int hid_set_nonblocking(hid_device* handle, int nonblock) {
  std::lock_guard guard(bus::bus().lock);
  // Only recorded for tests; reads follow their time-out whatever this says.
  handle->device->blocking = nonblock == 0;
  return 0;
}

int hid_write(hid_device* handle, const unsigned char* data, size_t length) {
  std::lock_guard guard(bus::bus().lock);
  FakeHidDevice& device = *handle->device;
  if (device.gone) return bus::fail(handle, "No such device");
  if (device.fail_write) return bus::fail(handle, "Input/output error");
  // The record keeps the leading report id. Writes refused above are not recorded.
  device.written.emplace_back(data, data + length);
  // The length check keeps length - 1 from wrapping round for an empty write.
  if (device.load && length > 0) {
    try {
      device.load->write(stand::ByteView(data + 1, length - 1));  // the load never sees the report id
      bus::post_replies(device);
    } catch (const std::exception& error) {
      // An exception from the load becomes a -1 with its text, so it does not pass through the C
      // interface.
      return bus::fail(handle, error.what());
    }
  }
  // A short write changes only the returned count; the load has already received the whole report.
  return device.short_write >= 0 ? device.short_write : static_cast<int>(length);
}

int hid_read_timeout(hid_device* handle, unsigned char* data, size_t length, int milliseconds) {
  std::function<void(int)> wait;
  {
    std::lock_guard guard(bus::bus().lock);
    FakeHidDevice& device = *handle->device;
    ++device.reads;
    // With a limit of 1 the first read is served, and the second marks the device gone and fails.
    // Reads that time out count as well.
    if (device.vanish_after_reads >= 0 && device.reads > device.vanish_after_reads) device.gone = true;
    if (device.gone) return bus::fail(handle, "No such device");
    if (device.fail_read) return bus::fail(handle, "Input/output error");
    if (!device.outbox.empty()) {
      const Bytes report = std::move(device.outbox.front());
      device.outbox.pop_front();
      // A report is consumed whole: bytes beyond the caller's buffer are dropped, not kept for the
      // next read.
      const std::size_t count = std::min(length, report.size());
      std::copy_n(report.begin(), count, data);
      return static_cast<int>(count);
    }
    // Copied under the lock, so on_wait may replace the original meanwhile and the callback may
    // itself use the bus.
    wait = bus::bus().wait;
  }
  wait(milliseconds);  // outside the lock: it may sleep
  // Zero means a time-out. The outbox is not checked again, so a report queued during the wait
  // goes to the next read.
  return 0;
}

void hid_close(hid_device* handle) {
  if (handle == nullptr) return;
  {
    std::lock_guard guard(bus::bus().lock);
    ++handle->device->closes;
    if (handle->device->load) handle->device->load->close();
  }
  // Done after the guard's scope; it frees the handle and drops its share of the device.
  delete handle;
}

const wchar_t* hid_error(hid_device* handle) {
  std::lock_guard guard(bus::bus().lock);
  // The pointer is into the handle's own string, so it is good only until the next failure on that
  // handle or its close. A handle that has had no failure gives an empty text.
  if (handle != nullptr) return handle->error.c_str();
  return bus::bus().error.empty() ? L"Success" : bus::bus().error.c_str();
}

}  // extern "C"
