#pragma once

// What the probe does with the devices it finds: list them, listen to a load, and send it the
// two read requests. It never sends anything else, so it changes nothing in a load.

#include <chrono>
#include <string_view>
#include <vector>

#include "report.h"
#include "stand/link/transport.h"

namespace stand::probe {

constexpr std::chrono::milliseconds LISTEN_READ_TIMEOUT{500};
constexpr int DUMPED_FIRST_REPORTS = 12;  // reports heard that are all dumped ...
constexpr int DUMPED_EVERY = 25;          // ... and after them every 25th
constexpr int POKE_READS = 6;             // reads that wait for the answer to one request
constexpr std::chrono::milliseconds POKE_READ_TIMEOUT{250};
constexpr std::size_t REQUEST_SHOWN_BYTES = 16;

// The title, then "  1. {description}" per device (or "  нічого не знайдено"), then an empty line.
void list_devices(Report& report, std::string_view title, const std::vector<DeviceInfo>& devices);

// Reads what the open `link` sends on its own for `listening` (none at all when 0 or less); returns
// how many reports arrived. A link failure ends the listening and is only written.
int listen(Report& report, Transport& link, std::chrono::seconds listening);

// Sends the measurement request, then the settings request, and shows the first report that
// follows each. A failed write is written; a failed read (TransportError) ends the poking.
void poke(Report& report, Transport& link);

// Opens a load, listens to it, pokes it when asked to or when it said nothing, and closes it.
// False, after writing "Помилка {label}: {error}", when it cannot be opened or a read fails while
// it is poked.
bool examine(Report& report, Transport& link, std::chrono::seconds listening, bool always_poke);

}  // namespace stand::probe
