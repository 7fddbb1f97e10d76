#include "probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "examine.h"
#include "stand/link/hid.h"
#include "stand/util/platform.h"
#include "stand/util/text.h"
#include "stand/version.h"

namespace stand::probe {
namespace {

void write_title(Report& report, std::time_t started) {
  report.line(fmt::format("Діагностика стенда, {}", platform::local_time_text(started, "%d.%m.%Y %H:%M:%S")));
  report.line();
  report.line(fmt::format("Діагностика Orvalda, версія {}", build_label()));
}

// The loads that --device selects: all for 0, else the one at position max(1, n), if any.
std::vector<DeviceInfo> select(const std::vector<DeviceInfo>& loads, int device) {
  if (device == 0) return loads;
  const std::size_t position = static_cast<std::size_t>(std::max(1, device));
  if (position > loads.size()) return {};
  return {loads[position - 1]};
}

// Everything between the title and the last line; the probe's exit status.
int examine_loads(const Options& options, Report& report) {
  std::vector<DeviceInfo> loads;
  try {
    loads = hid::enumerate_devices();
  } catch (const TransportError& error) {  // the HID library is missing: a finding in itself
    report.line(error.what());
    return FAILED;
  }
  if (options.all) list_devices(report, "Усі USB-пристрої:", hid::enumerate_devices({}, true));
  list_devices(report, "Схожі на навантаження DL24:", loads);
  if (loads.empty()) {
    report.line("Приладів не знайдено. Перевірте кабель і живлення,");
    report.line("а тоді запустіть ще раз з ключем --all і надішліть цей файл.");
    return NO_LOAD;
  }

  const std::vector<DeviceInfo> selected = select(loads, options.device);
  if (selected.empty()) {
    report.line(fmt::format("Приладу №{} немає, знайдено {}", options.device, loads.size()));
    return NO_LOAD;
  }
  int failures = 0;
  for (const DeviceInfo& info : selected) {
    HidTransport link(info);
    if (!examine(report, link, std::chrono::seconds(options.seconds), options.poke)) ++failures;
  }
  return failures > 0 ? FAILED : ALL_WELL;
}

}  // namespace

int run_probe(const Options& options, Report& report, std::time_t started) {
  write_title(report, started);
  const int status = examine_loads(options, report);
  // Whatever was found, support is told where the record of it is.
  report.line(fmt::format("Готово. Лог: {}", strings::utf8(std::filesystem::absolute(report.path()))));
  return status;
}

}  // namespace stand::probe
