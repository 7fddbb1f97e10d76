/*
 * Carries out the probe's work on devices and writes each step to the Report. examine is the usual
 * way in for one device: it opens the link, calls listen, and calls poke when nothing was heard or
 * when told to. listen and poke need a link that is already open. A failed read in listen and a
 * failed write in poke are handled on the spot, while other link errors reach examine, which
 * writes them and returns false.
 */
#include "examine.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <map>

#include "dump.h"
#include "stand/link/hid.h"
#include "stand/util/platform.h"

namespace stand::probe {
namespace {

struct Request {
  const char* name;
  Bytes bytes;
};

// "14:03:09.123", local time.
std::string clock_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounding down keeps the remainder between 0 and 999 milliseconds, which the three digits need.
  const auto whole = floor<seconds>(when);
  const auto ms = duration_cast<milliseconds>(when - whole).count();
  return fmt::format("{}.{:03d}", platform::local_time_text(system_clock::to_time_t(whole), "%H:%M:%S"), ms);
}

// "10 байт x4, 64 байт x3"
std::string sizes_text(const std::map<std::size_t, int>& sizes) {
  std::vector<std::string> items;
  // The map is ordered by size, so the shortest reports come first, whatever order they arrived
  // in.
  for (const auto& [size, count] : sizes) items.push_back(fmt::format("{} байт x{}", size, count));
  return fmt::format("{}", fmt::join(items, ", "));
}

void show_answer(Report& report, const Bytes& answer) {
  report.line(fmt::format("    відповідь {} байт:", answer.size()));
  report.line(hex_dump(answer));
  for (const std::string& line : explanation(answer)) report.line(line);
}

}  // namespace

void list_devices(Report& report, std::string_view title, const std::vector<DeviceInfo>& devices) {
  report.line(title);
  if (devices.empty()) report.line("  нічого не знайдено");
  for (std::size_t i = 0; i < devices.size(); ++i) report.line(fmt::format("  {}. {}", i + 1, devices[i].describe()));
  report.line();
}

int listen(Report& report, Transport& link, std::chrono::seconds listening) {
  report.line(fmt::format("Слухаю прилад {} протягом {} с", link.info().label(), listening.count()));
  // The listening time is an interval: a change of the wall clock must not stretch or cut it.
  const auto until = std::chrono::steady_clock::now() + listening;
  int count = 0;
  std::map<std::size_t, int> sizes;
  // The deadline is checked only between reads, so a read begun just before it is still finished
  // and its report counted.
  while (std::chrono::steady_clock::now() < until) {
    std::optional<Bytes> heard;
    try {
      heard = link.read(LISTEN_READ_TIMEOUT);
    } catch (const TransportError& error) {
      report.line(fmt::format("  обрив звʼязку: {}", error.what()));
      // What was heard before the failure is still summed up and returned, so the caller sees a
      // count and no exception.
      break;
    }
    if (!heard) continue;
    ++count;
    ++sizes[heard->size()];
    // Every report is counted, but few are dumped, to keep the log readable: numbers 1 to 12, then
    // 25, 50, 75 and so on.
    if (count <= DUMPED_FIRST_REPORTS || count % DUMPED_EVERY == 0) {
      report.line(
          fmt::format("  пакет №{} о {}, {} байт", count, clock_text(std::chrono::system_clock::now()), heard->size()));
      report.line(hex_dump(*heard));
    }
  }
  report.line(fmt::format("  всього пакетів: {}", count));
  if (count > 0) report.line(fmt::format("  розміри пакетів: {}", sizes_text(sizes)));
  report.line();
  return count;
}

void poke(Report& report, Transport& link) {
  const Request requests[] = {{"запит вимірювань (05)", protocol::ask_measure()},
                              {"запит уставок (03)", protocol::ask_settings()}};
  report.line("Пробую запити до приладу");
  for (const Request& request : requests) {
    // first() must not be asked for more bytes than there are, hence the smaller of the two sizes
    // for a short request.
    const ByteView shown = ByteView(request.bytes).first(std::min(REQUEST_SHOWN_BYTES, request.bytes.size()));
    report.line(fmt::format("  надсилаю: {} = {}", request.name, hex_spaced(shown)));
    try {
      link.write(request.bytes);
    } catch (const TransportError& error) {
      report.line(fmt::format("    запис не пройшов: {}", error.what()));
      // A failed write costs only this request; the next one is still tried.
      continue;
    }
    bool answered = false;
    for (int i = 0; i < POKE_READS && !answered; ++i) {
      // Whatever arrives first is taken as the answer, without checking that it matches the
      // request. An empty read uses up one of the POKE_READS tries, and an exception leaves poke
      // for examine.
      if (const std::optional<Bytes> answer = link.read(POKE_READ_TIMEOUT)) {
        show_answer(report, *answer);
        answered = true;
      }
    }
    if (!answered) report.line("    тиша");
  }
  report.line();
}

bool examine(Report& report, Transport& link, std::chrono::seconds listening, bool always_poke) {
  try {
    // The scope ends before the handler below runs, so the link is closed on every way out,
    // exceptions included.
    OpenScope<Transport> scope(link);
    // listen stands first so that it runs even when poking is certain. With a listening time of 0
    // it hears nothing, and the device is therefore poked.
    if (listen(report, link, listening) == 0 || always_poke) poke(report, link);
    return true;
  } catch (const TransportError& error) {
    report.line(fmt::format("Помилка {}: {}", link.info().label(), error.what()));
    // The pointer is null for an error that is not about opening, so the advice on access rights
    // follows only a refused opening.
    const auto* refused = dynamic_cast<const OpenError*>(&error);
    if (refused && refused->failure() == OpenFailure::NO_ACCESS) report.line(hid::NO_ACCESS_ADVICE);
    return false;
  }
}

}  // namespace stand::probe
