/*
 * Lists USB HID devices and exchanges reports with one of them through the function table that
 * hid::api() hands out. enumerate_devices uses a table for one call, while HidTransport keeps in
 * _api the table its handle was opened with, so that the same library writes, reads and closes it.
 * open() has to come before write() and read(), which throw without a handle; after close() the
 * transport can be opened again. Failures reported by hidapi become OpenError or TransportError.
 */
#include "stand/link/hid.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "stand/util/logging.h"
#include "stand/util/text.h"

namespace stand {
namespace {

constexpr std::size_t OUTPUT_REPORT_SIZE = hid::REPORT_SIZE + 1;  // the report id goes first

spdlog::logger& log() {
  static const auto logger = logging::get("hid");
  return *logger;
}

// hidapi leaves some failures without a text.
std::string error_text(const HidApi& api, hid_device* device) {
  std::string text = strings::from_wide(api.hid_error(device));
  return text.empty() ? "hidapi не назвала причину" : text;
}

// What the failed open call left in errno, read before anything else can change it: hidapi's own
// text is in the system's language, or missing.
OpenFailure open_failure(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return OpenFailure::NO_ACCESS;
    case EBUSY: return OpenFailure::BUSY;
    default: return OpenFailure::OTHER;
  }
}

DeviceInfo to_info(const hid_device_info& record) {
  DeviceInfo info;
  if (record.path != nullptr) {
    // The record belongs to the enumeration list and goes away with it, so the path is copied byte
    // by byte, without its terminating zero.
    const std::string_view path(record.path);
    info.path.assign(path.begin(), path.end());
  }
  info.vendor_id = record.vendor_id;
  info.product_id = record.product_id;
  info.serial_number = strings::trimmed(strings::from_wide(record.serial_number));
  info.manufacturer = strings::trimmed(strings::from_wide(record.manufacturer_string));
  info.product = strings::trimmed(strings::from_wide(record.product_string));
  info.interface = record.interface_number;
  info.usage_page = record.usage_page;
  info.usage = record.usage;
  return info;
}

}  // namespace

namespace hid {

std::vector<DeviceInfo> enumerate_devices(const std::vector<HidIds>& ids, bool include_all) {
  const HidApi api = hid::api();
  std::vector<HidIds> wanted = ids;
  if (wanted.empty()) wanted.assign(KNOWN_HID_IDS.begin(), KNOWN_HID_IDS.end());

  // The deleter refers to `api`, so the table must be declared before the list: locals are
  // destroyed in reverse order, which frees the list first, also when an exception leaves the
  // function.
  const auto free_list = [&api](hid_device_info* list) { api.hid_free_enumeration(list); };
  // Zero for both ids makes hidapi list every device; the filtering happens in the loop below. A
  // null list skips the loop and gives an empty result.
  const std::unique_ptr<hid_device_info, decltype(free_list)> list(api.hid_enumerate(0, 0), free_list);

  std::vector<DeviceInfo> found;
  for (const hid_device_info* record = list.get(); record != nullptr; record = record->next) {
    const HidIds pair{record->vendor_id, record->product_id};
    if (!include_all && std::find(wanted.begin(), wanted.end(), pair) == wanted.end()) continue;
    found.push_back(to_info(*record));
  }
  // std::string compares its chars as unsigned, so UTF-8 sorts by code point.
  std::stable_sort(found.begin(), found.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
    // The path decides only between equal serial numbers; records equal in both keep hidapi's
    // order, because the sort is stable.
    return std::tie(a.serial_number, a.path) < std::tie(b.serial_number, b.path);
  });
  return found;
}

}  // namespace hid

HidTransport::HidTransport(DeviceInfo info, std::uint8_t report_id) : _info(std::move(info)), _report_id(report_id) {}

HidTransport::~HidTransport() { close(); }

void HidTransport::open() {
  if (_handle != nullptr) return;
  // Throws before anything has changed when there is no library, so the transport stays closed.
  _api = hid::api();
  hid_device* handle = nullptr;
  // Successful calls do not reset errno. Without this line an EACCES left by earlier work could
  // make an unrelated failure look like NO_ACCESS; a 0 that stays 0 ends as OTHER.
  errno = 0;
  if (!_info.path.empty()) {
    // The stored path has no terminating zero; the string supplies the one that hidapi needs.
    const std::string path(_info.path.begin(), _info.path.end());
    handle = _api.hid_open_path(path.c_str());
  } else {
    // With a null serial number hidapi takes the first device that matches both ids.
    handle = _api.hid_open(static_cast<unsigned short>(_info.vendor_id), static_cast<unsigned short>(_info.product_id),
                           nullptr);
  }
  if (handle == nullptr) {
    const OpenFailure failure = open_failure(errno);
    // There is no handle to ask about, so hidapi is asked for its global error with a null device.
    throw OpenError(failure,
                    fmt::format("Не вдалось відкрити прилад {}: {}", _info.label(), error_text(_api, nullptr)));
  }
  // Blocking, so that every read waits for data up to its time-out.
  if (_api.hid_set_nonblocking(handle, 0) != 0) {
    // The text is fetched before the close, because it belongs to the handle. _handle is still
    // null here, so the transport stays closed and the destructor will not close this handle
    // again.
    const std::string error = error_text(_api, handle);
    _api.hid_close(handle);
    throw TransportError(fmt::format("Не вдалось відкрити прилад {}: {}", _info.label(), error));
  }
  _handle = handle;
  log().debug("відкрито {}", _info.describe());
}

void HidTransport::close() {
  if (_handle == nullptr) return;
  _api.hid_close(std::exchange(_handle, nullptr));
}

std::size_t HidTransport::write(ByteView payload) {
  if (_handle == nullptr) throw TransportError("Прилад не відкритий");
  if (payload.size() > hid::REPORT_SIZE) {
    throw std::invalid_argument(fmt::format("Пакет {} байт більший за репорт {}", payload.size(), hid::REPORT_SIZE));
  }
  // Starts as zeros, which become the padding: a 10-byte payload fills report[1] to report[10] and
  // leaves 11 to 64 at zero.
  std::array<unsigned char, OUTPUT_REPORT_SIZE> report{};
  report[0] = _report_id;
  std::copy(payload.begin(), payload.end(), report.begin() + 1);
  const int written = _api.hid_write(_handle, report.data(), report.size());
  if (written < 0) throw TransportError(fmt::format("Запис не пройшов: {}", error_text(_api, _handle)));
  // The expected count includes the report id, so 65 is a full write and 64 already counts as
  // short.
  if (static_cast<std::size_t>(written) != report.size()) {
    throw TransportError(fmt::format("неповний запис HID: {} із {} байт", written, report.size()));
  }
  return report.size();
}

std::optional<Bytes> HidTransport::read(std::chrono::milliseconds timeout) {
  if (_handle == nullptr) throw TransportError("Прилад не відкритий");
  std::array<unsigned char, hid::REPORT_SIZE> buffer{};
  // hidapi takes a negative time-out as "wait forever" and 0 as "take what is waiting"; a
  // negative one here means no wait at all.
  const auto milliseconds =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, std::numeric_limits<int>::max()));
  // The upper clamp cuts longer time-outs to 2147483647 ms instead of letting the cast wrap to a
  // negative number, which would wait forever.
  const int got = _api.hid_read_timeout(_handle, buffer.data(), buffer.size(), milliseconds);
  if (got < 0) throw TransportError(fmt::format("Читання не пройшло: {}", error_text(_api, _handle)));
  if (got == 0) return std::nullopt;
  // Keeps the length that arrived, so a short report stays short and protocol::parse_reply can
  // refuse it by its size.
  return Bytes(buffer.begin(), buffer.begin() + std::min<std::size_t>(static_cast<std::size_t>(got), buffer.size()));
}

}  // namespace stand
