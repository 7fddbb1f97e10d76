/*
 * Loads hidapi at run time, fills a HidApi table with its functions and decides which table a
 * caller gets. api() looks at the override first and only without one turns to the system's
 * library, bound through bind_system, load_api and bind_table. The outcome of that single attempt,
 * a table or an error text, is kept for the rest of the process. The override state is shared
 * between threads under override_lock.
 */
#include "stand/link/hid_library.h"

#include <array>
#include <mutex>
#include <utility>

#include "stand/link/transport.h"
#include "stand/util/logging.h"
#include "stand/util/platform.h"

namespace stand::hid {
namespace {

spdlog::logger& log() {
  static const auto logger = logging::get("hid");
  return *logger;
}

#if defined(_WIN32)
constexpr std::array<const char*, 1> LIBRARY_NAMES{"hidapi.dll"};
// The programs are 64-bit: a 32-bit hidapi.dll beside them would not load.
constexpr const char* INSTALL_HINT = "покладіть hidapi.dll для x64 поруч із програмою";
#elif defined(__APPLE__)
constexpr std::array<const char*, 2> LIBRARY_NAMES{"libhidapi.0.dylib", "libhidapi.dylib"};
constexpr const char* INSTALL_HINT = "встановіть hidapi командою brew install hidapi";
#else
// hidraw first: it needs no detaching of kernel drivers, unlike the libusb back end.
constexpr std::array<const char*, 2> LIBRARY_NAMES{"libhidapi-hidraw.so.0", "libhidapi-libusb.so.0"};
constexpr const char* INSTALL_HINT = "встановіть пакет libhidapi-hidraw0 (sudo apt install libhidapi-hidraw0)";
#endif

// Casts the address it finds to the slot's own function type. Nothing compares signatures at run
// time, so the member types in HidApi have to match hidapi's declarations.
template <typename Function>
bool bind(void* library, const char* symbol, Function& slot) {
  slot = reinterpret_cast<Function>(platform::find_symbol(library, symbol));
  return slot != nullptr;
}

std::optional<HidApi> bind_table(void* library) {
  HidApi table{};
  // The chain stops at the first missing symbol, and the half-filled table is then dropped. A
  // function added to HidApi must be added here too, or it would stay null in a table that counts
  // as complete.
  const bool complete =
      bind(library, "hid_init", table.hid_init) && bind(library, "hid_enumerate", table.hid_enumerate) &&
      bind(library, "hid_free_enumeration", table.hid_free_enumeration) && bind(library, "hid_open", table.hid_open) &&
      bind(library, "hid_open_path", table.hid_open_path) &&
      bind(library, "hid_set_nonblocking", table.hid_set_nonblocking) && bind(library, "hid_write", table.hid_write) &&
      bind(library, "hid_read_timeout", table.hid_read_timeout) && bind(library, "hid_close", table.hid_close) &&
      bind(library, "hid_error", table.hid_error);
  if (!complete) return std::nullopt;
  return table;
}

// The system's library, or why it could not be bound.
struct SystemBinding {
  std::optional<HidApi> table;
  std::string error;
};

// Stores the failure as text instead of letting it escape: a static whose initialiser throws is
// initialised again on the next call. This way a failed search runs once, and later calls of api()
// throw the same text.
SystemBinding bind_system() {
  try {
    return SystemBinding{load_api(library_names()), {}};
  } catch (const TransportError& error) {
    return SystemBinding{std::nullopt, error.what()};
  }
}

std::mutex override_lock;  // guards override_active and override_table
bool override_active = false;
// Empty while override_active is set means "not installed"; the flag is what tells this from no
// override at all.
std::optional<HidApi> override_table;

}  // namespace

std::span<const char* const> library_names() { return LIBRARY_NAMES; }

std::string missing_library_text() { return std::string("Не встановлено бібліотеку hidapi: ") + INSTALL_HINT; }

HidApi load_api(std::span<const char* const> names) {
  for (const char* name : names) {
    std::string reason;
    void* library = platform::load_library(name, &reason);
    if (library == nullptr) {
      log().debug("hidapi: {} не завантажилась ({})", name, reason);
      continue;
    }
    std::optional<HidApi> table = bind_table(library);
    if (!table) {
      log().debug("hidapi: у {} бракує функцій", name);
      continue;
    }
    // Initialising once up front keeps later opens from different threads from racing to do it.
    if (table->hid_init() != 0) log().warn("hidapi: hid_init не вдався: {}", name);
    // The library stays loaded, since the table points into its code. A failed hid_init is logged
    // but does not move the search on to the next name.
    return *table;
  }
  throw TransportError(missing_library_text());
}

HidApi api() {
  {
    // The inner block releases the lock before the library is searched for, so loading it does not
    // hold up an ApiOverride.
    std::lock_guard lock(override_lock);
    if (override_active) {
      if (!override_table) throw TransportError(missing_library_text());
      return *override_table;
    }
  }
  // The language runs this initialiser once, even when several threads arrive together; the others
  // wait for it.
  static const SystemBinding system = bind_system();
  if (!system.table) throw TransportError(system.error);
  return *system.table;
}

ApiOverride::ApiOverride(std::optional<HidApi> table) {
  std::lock_guard lock(override_lock);
  // The previous state is kept for the destructor, so overrides must end in reverse order. If A is
  // installed, then B, and A ends first, B's table is lost while B lives, and B's end brings A's
  // table back. A transport already open keeps its own copy of the table.
  _was_active = std::exchange(override_active, true);
  _was_table = std::exchange(override_table, table);
}

ApiOverride::~ApiOverride() {
  std::lock_guard lock(override_lock);
  override_active = _was_active;
  override_table = _was_table;
}

}  // namespace stand::hid
