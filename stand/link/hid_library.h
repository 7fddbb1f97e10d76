#pragma once

// The part of the hidapi C library that the HID link uses, as a table of functions bound from the
// shared library on first use: the demonstration mode never needs it, and the probe tool reports
// its absence as a finding instead of failing to start.

#include <hidapi.h>

#include <optional>
#include <span>
#include <string>

namespace stand {

struct HidApi {
  int (*hid_init)();
  hid_device_info* (*hid_enumerate)(unsigned short vendor_id, unsigned short product_id);
  void (*hid_free_enumeration)(hid_device_info* devices);
  hid_device* (*hid_open)(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number);
  hid_device* (*hid_open_path)(const char* path);
  int (*hid_set_nonblocking)(hid_device* device, int nonblock);
  int (*hid_write)(hid_device* device, const unsigned char* data, std::size_t length);
  int (*hid_read_timeout)(hid_device* device, unsigned char* data, std::size_t length, int milliseconds);
  void (*hid_close)(hid_device* device);
  const wchar_t* (*hid_error)(hid_device* device);
};

namespace hid {

// The file names tried, in order, for the system's hidapi.
std::span<const char* const> library_names();

// "Не встановлено бібліотеку hidapi: " and how to install it on this platform.
std::string missing_library_text();

// The table in use: a test's stand-in while one is installed, else the system's library, bound
// once on the first call. TransportError with `missing_library_text()` when it cannot be bound.
HidApi api();

// Binds the first of `names` that loads and exports every function of the table, and calls its
// hid_init; TransportError with `missing_library_text()` when none does.
HidApi load_api(std::span<const char* const> names);

// While it lives, `table` stands in for the system's library; without a table the library counts
// as not installed. Restores what was in use before when it ends; nests.
class ApiOverride {
 public:
  explicit ApiOverride(std::optional<HidApi> table);
  ~ApiOverride();
  ApiOverride(const ApiOverride&) = delete;
  ApiOverride& operator=(const ApiOverride&) = delete;

 private:
  bool _was_active = false;
  std::optional<HidApi> _was_table;
};

}  // namespace hid
}  // namespace stand
