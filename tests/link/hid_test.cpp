/*
 * Exercises device discovery, the HID transport and the Device controller against a fake bus that
 * stands in for the hidapi functions. The HidBus fixture installs the fake function table for its
 * own lifetime and routes reads that time out to a callback, which records them and moves a test
 * clock, so time-outs cost no real time. Tests put devices on the bus, open a HidTransport on them
 * and compare bytes, counters and error texts. DeviceOverHid adds a Device on the same clock, so
 * requests run from controller through transport to a simulated load and back. The bus is global
 * state, hence the resets around each test.
 */
#include "stand/link/hid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "fakes/fake_hid_bus.h"
#include "helpers/log_capture.h"
#include "helpers/test_clock.h"
#include "stand/link/device.h"
#include "stand/link/simulator.h"

namespace stand {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
namespace bus = fakes::hid_bus;

Bytes path_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The fake bus in place of hidapi; reads that find nothing pass their time-out on the test clock.
class HidBus : public ::testing::Test {
 protected:
  HidBus() { clear_bus(); }
  // The wait callback holds a pointer to this fixture, so the bus is reset in the destructor body,
  // while the members that the callback touches still exist.
  ~HidBus() override { bus::reset(); }

  // Also called in the middle of a test by the table-driven ones, to give each row an empty bus.
  // The wait callback has to be installed again after each reset. The recorded waits are not
  // cleared, so waits_ms and waited_ms add up over the whole test.
  void clear_bus() {
    bus::reset();
    bus::on_wait([this](int ms) {
      waits_ms.push_back(ms);
      waited_ms += ms;
      time.advance(std::chrono::milliseconds(ms));
    });
  }
  // A load on the bus whose simulator runs on the test clock.
  std::shared_ptr<fakes::FakeHidDevice> add_load(const std::string& serial) {
    auto device = bus::add_load(serial);
    // The simulator gets the same clock that the read time-outs advance, so its own idea of
    // elapsed time agrees with what the transport has waited.
    device->load->clock = time.clock();
    return device;
  }
  // Returns a transport that is already open, so the device's count of opens stands at 1 when the
  // test gets it. Tests that check opening itself build their own HidTransport.
  std::unique_ptr<HidTransport> open_link(const std::shared_ptr<fakes::FakeHidDevice>& device) {
    auto link = std::make_unique<HidTransport>(device->info);
    link->open();
    return link;
  }

  testing::TestClock time;
  std::vector<int> waits_ms;  // the time-out of every read that found nothing, as hidapi got it
  int waited_ms = 0;
  // Puts the fake table in place of the system library until the fixture goes. As the last member
  // it is initialised after the clock and the counters and destroyed before them.
  hid::ApiOverride api{bus::table()};
};

// Compares the whole message, not a part of it. Exceptions derived from TransportError match too,
// which is how a failed open, thrown as OpenError, can be checked with it.
auto FailsWith(const std::string& text) { return ThrowsMessage<TransportError>(StrEq(text)); }

TEST_F(HidBus, EnumerationListsKnownLoadsOrEverythingWhenAskedTo) {
  EXPECT_TRUE(hid::enumerate_devices().empty());
  // The second argument lifts the filter on known loads; even then an empty bus gives an empty
  // list, not an error.
  EXPECT_TRUE(hid::enumerate_devices({}, true).empty());

  // A description is a comma-separated list of kind:serial entries. The order here differs from
  // the sorted order expected below, so a list returned in bus order would fail.
  bus::configure("sim:SIM-0002,other:K-1,silent:SIM-0001");
  const auto serials = [](const std::vector<DeviceInfo>& list) {
    std::vector<std::string> found;
    for (const auto& info : list) found.push_back(info.serial_number);
    return found;
  };
  EXPECT_THAT(serials(hid::enumerate_devices()), ElementsAre("SIM-0001", "SIM-0002"));
  EXPECT_THAT(serials(hid::enumerate_devices({}, true)), ElementsAre("K-1", "SIM-0001", "SIM-0002"));
  // An explicit list of vendor and product ids replaces the known ones: only the foreign device
  // matches, and neither load is listed.
  EXPECT_THAT(serials(hid::enumerate_devices({{bus::OTHER_VENDOR_ID, bus::OTHER_PRODUCT_ID}})), ElementsAre("K-1"));
}

TEST_F(HidBus, EnumerationRecordFillsTheDeviceInfoTrimmed) {
  bus::add({.info = DeviceInfo{.path = path_of("/dev/hidraw3"),
                               .vendor_id = 0x0483,
                               .product_id = 0x5750,
                               .serial_number = "  123 ",
                               .manufacturer = " Виробник\t",
                               .product = " DL24 ",
                               .interface = 2,
                               .usage_page = 0xFF00,
                               .usage = 1}});
  // Only the path and the ids are given, so the checks below show what absent values become: empty
  // strings, interface -1 and zero usage numbers.
  bus::add({.info = DeviceInfo{.path = path_of("/dev/hidraw4"), .vendor_id = 0x0483, .product_id = 0x5750}});

  const auto found = hid::enumerate_devices();
  ASSERT_EQ(found.size(), 2u);
  const DeviceInfo& bare = found[0];  // without a serial number it sorts first
  EXPECT_EQ(bare.path, path_of("/dev/hidraw4"));
  EXPECT_EQ(bare.serial_number, "");
  EXPECT_EQ(bare.manufacturer, "");
  EXPECT_EQ(bare.product, "");
  EXPECT_EQ(bare.interface, -1);
  EXPECT_EQ(bare.usage_page, 0);
  // With neither a product name nor a serial number, the label falls back to a generic name and
  // the two ids in four hexadecimal digits.
  EXPECT_EQ(bare.label(), "HID-пристрій [0483:5750]");

  const DeviceInfo& full = found[1];
  EXPECT_EQ(full.serial_number, "123");
  EXPECT_EQ(full.manufacturer, "Виробник");
  EXPECT_EQ(full.product, "DL24");
  EXPECT_EQ(full.describe(),
            "0483:5750, виробник: Виробник, назва: DL24, серійний: 123, інтерфейс: 2, usage: 0xff00/0x0001");
}

// The serial number is compared first, and the path settles ties: "A@p/2" precedes "A@p/3"
// although it was added later. The empty serial leads despite having the highest path. The
// Cyrillic letter follows "Z" because its UTF-8 form starts with byte 0xD0, above the ASCII
// letters.
TEST_F(HidBus, EnumerationSortsBySerialThenPathWithoutSerialFirst) {
  const std::pair<const char*, const char*> listed[] = {{"B", "p/1"}, {"A", "p/3"}, {"", "p/9"},
                                                        {"A", "p/2"}, {"Ж", "p/0"}, {"Z", "p/5"}};
  for (const auto& [serial, path] : listed) {
    bus::add({.info = DeviceInfo{
                  .path = path_of(path), .vendor_id = 0x0483, .product_id = 0x5750, .serial_number = serial}});
  }
  std::vector<std::string> order;
  for (const auto& info : hid::enumerate_devices()) {
    order.push_back(info.serial_number + "@" + std::string(info.path.begin(), info.path.end()));
  }
  EXPECT_THAT(order, ElementsAre("@p/9", "A@p/2", "A@p/3", "B@p/1", "Z@p/5", "Ж@p/0"));
}

TEST_F(HidBus, WriteSendsTheReportIdAndAZeroPaddedReport) {
  auto device = add_load("SIM-0001");
  const auto link = open_link(device);

  const Bytes request = protocol::ask_measure();
  // 65 is the report id byte plus the 64-byte report. An empty packet is also sent at full length,
  // as zeros alone.
  EXPECT_EQ(link->write(request), 65u);
  EXPECT_EQ(link->write(ByteView{}), 65u);
  // An oversized packet is the caller's mistake, so it raises invalid_argument and not
  // TransportError. Nothing is sent for it: the list of written reports checked below holds just
  // the two earlier ones.
  EXPECT_THAT([&] { link->write(Bytes(65, 0x55)); },
              ThrowsMessage<std::invalid_argument>(StrEq("Пакет 65 байт більший за репорт 64")));

  // With no report id given to the transport, the leading byte is 0, and the request follows from
  // index 1.
  Bytes expected_request{0x00};
  expected_request.insert(expected_request.end(), request.begin(), request.end());
  Bytes expected_empty(65, 0x00);
  EXPECT_THAT(device->written, ElementsAre(expected_request, expected_empty));

  // The second constructor argument is the report id. It takes the first byte in place of 0, and
  // the packet still starts at index 1, so the total stays 65 bytes.
  HidTransport numbered(device->info, 7);
  numbered.open();
  numbered.write(Bytes{1, 2});
  EXPECT_EQ(device->written.back()[0], 7);
  EXPECT_EQ(device->written.back()[1], 1);
  EXPECT_EQ(device->written.back().size(), 65u);
}

TEST_F(HidBus, ReadReturnsTheReportOrNothingAfterItsTimeout) {
  auto device = add_load("SIM-0001");
  const auto link = open_link(device);

  EXPECT_EQ(link->read(150ms), std::nullopt);
  EXPECT_EQ(link->read(0ms), std::nullopt);   // takes only what is waiting
  EXPECT_EQ(link->read(-1ms), std::nullopt);  // never "wait for ever"
  // The negative time-out reached the library as 0. Passed on unchanged, -1 would make hidapi
  // block until a report arrives.
  EXPECT_THAT(waits_ms, ElementsAre(150, 0, 0));

  link->write(protocol::ask_measure());  // still usable after the time-outs
  // A zero time-out is enough because the simulated load's answer is already queued when the write
  // returns.
  const std::optional<Bytes> reply = link->read(0ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), protocol::REPORT_SIZE);
  EXPECT_DOUBLE_EQ(protocol::parse_telemetry(*reply).volts, 4.15);

  device->outbox.push_back(Bytes{0xAA, 0x05});
  EXPECT_EQ(link->read(150ms), (Bytes{0xAA, 0x05}));  // a short report comes as it is
  // Only the first read used up time: 150 + 0 + 0. The two reads that found a report did not call
  // the wait callback.
  EXPECT_EQ(waited_ms, 150);
}

TEST_F(HidBus, LibraryFailuresBecomeTransportErrors) {
  auto broken = bus::add({.info = DeviceInfo{.vendor_id = 0x0483, .product_id = 0x5750, .serial_number = "X"}});
  const auto link = open_link(broken);

  broken->fail_write = true;
  EXPECT_THAT([&] { link->write(protocol::ask_measure()); }, FailsWith("Запис не пройшов: Input/output error"));
  // The outright failure is switched off so that the next write gets as far as the short count.
  broken->fail_write = false;
  // The bus now accepts 10 of the 65 bytes. The transport must treat such a partial count as a
  // failure, though the library call itself reported no error.
  broken->short_write = 10;
  EXPECT_THAT([&] { link->write(protocol::ask_measure()); }, FailsWith("неповний запис HID: 10 із 65 байт"));
  broken->fail_read = true;
  EXPECT_THAT([&] { link->read(150ms); }, FailsWith("Читання не пройшло: Input/output error"));

  broken->fail_open = true;
  // A new transport is needed, because opening the one that is already open would return without
  // asking the library.
  HidTransport second(broken->info);
  // The text joins three parts: the device label, here the generic name with the serial, the
  // library's message with the path, and the system's reason.
  EXPECT_THAT([&] { second.open(); },
              FailsWith("Не вдалось відкрити прилад HID-пристрій (X): Failed to open a device with path "
                        "'fake-hid/001': Permission denied"));
}

// What the system said of a failed open is kept, so that the window can tell the operator
// which of a missing device rule or another program is in the way.
TEST_F(HidBus, AFailedOpenSaysWhetherAccessWasDeniedOrTheLoadIsBusy) {
  // Each row pairs a bus description with the failure class expected from it and the system's
  // reason, which must end the message.
  struct Row {
    const char* bus;
    OpenFailure failure;
    const char* reason;
  };
  for (const Row& row : {Row{"fail-open:NA-1", OpenFailure::NO_ACCESS, "Permission denied"},
                         Row{"busy:BU-1", OpenFailure::BUSY, "Device or resource busy"}}) {
    SCOPED_TRACE(row.bus);
    clear_bus();
    bus::configure(row.bus);
    HidTransport link(hid::enumerate_devices().at(0));
    // A plain try block is used instead of the matcher because the failure class has to be read
    // from the caught OpenError as well as its text.
    try {
      link.open();
      ADD_FAILURE() << "opened";
    } catch (const OpenError& error) {
      EXPECT_EQ(error.failure(), row.failure);
      EXPECT_THAT(error.what(), ::testing::EndsWith(row.reason));
    }
  }
  // A load that was found and then unplugged is neither a matter of access nor of another program,
  // so it falls into the remaining class.
  auto gone = add_load("GONE-1");
  HidTransport link(gone->info);
  gone->gone = true;
  try {
    link.open();
    ADD_FAILURE() << "opened";
  } catch (const OpenError& error) {
    EXPECT_EQ(error.failure(), OpenFailure::OTHER);
  }
}

TEST_F(HidBus, OpenAndCloseAreIdempotentAndTheLinkReopens) {
  auto device = add_load("SIM-0001");
  HidTransport link(device->info);
  const auto closed = "Прилад не відкритий";
  // A transport that has never been opened refuses both directions with the same text that it
  // gives again after close.
  EXPECT_THAT([&] { link.write(protocol::ask_measure()); }, FailsWith(closed));
  EXPECT_THAT([&] { link.read(150ms); }, FailsWith(closed));

  link.open();
  link.open();
  // The second open leaves the existing handle alone. If it took another, the first would never be
  // closed.
  EXPECT_EQ(device->opens, 1);
  EXPECT_TRUE(device->blocking);
  link.close();
  link.close();
  EXPECT_EQ(device->closes, 1);
  EXPECT_THAT([&] { link.read(150ms); }, FailsWith(closed));

  link.open();
  EXPECT_EQ(device->opens, 2);
  EXPECT_EQ(link.write(protocol::ask_measure()), 65u);
}

TEST_F(HidBus, WithoutAPathTheFirstDeviceWithItsIdsIsOpened) {
  bus::add({.info = DeviceInfo{.vendor_id = bus::OTHER_VENDOR_ID, .product_id = bus::OTHER_PRODUCT_ID}});
  auto first = add_load("SIM-0001");
  auto second = add_load("SIM-0002");
  DeviceInfo by_ids = first->info;
  // Only the path is cleared; the ids and the serial number stay. The foreign device added first
  // must be passed over even though it comes earlier on the bus.
  by_ids.path.clear();
  HidTransport link(by_ids);
  link.open();
  EXPECT_EQ(first->opens, 1);
  EXPECT_EQ(second->opens, 0);

  // Both loads share their ids, so only the path can lead to the second one.
  HidTransport by_path(second->info);
  by_path.open();
  EXPECT_EQ(second->opens, 1);
}

TEST_F(HidBus, DescribedDevicesBehaveAsTheirKindSays) {
  // What a few exchanges give: report sizes, "-" for nothing, or the error text that ended them.
  const auto exchange = [](HidTransport& link, int requests, int reads) {
    std::string seen;
    try {
      for (int i = 0; i < requests; ++i) link.write(protocol::ask_measure());
      for (int i = 0; i < reads; ++i) {
        const std::optional<Bytes> report = link.read(150ms);
        seen += (report ? std::to_string(report->size()) : "-") + " ";
      }
    } catch (const TransportError& error) {
      seen += error.what();
    }
    return seen;
  };
  // The number after the serial depends on the kind: unasked reports for "chatty", bytes accepted
  // for "short-write", successful reads before the loss for "vanish". The "noisy" load answers one
  // request with three reports: a 10-byte fragment, a full-length garbage report and the real
  // reply.
  const struct {
    const char* description;
    int requests, reads;
    std::string outcome;
  } rows[] = {
      {"sim:S", 1, 2, "64 - "},
      {"silent:S", 1, 1, "- "},
      {"chatty:S:2", 0, 3, "64 64 - "},
      {"noisy:S", 1, 3, "10 64 64 "},
      {"short-write:S:7", 1, 0, "неповний запис HID: 7 із 65 байт"},
      {"fail-write:S", 1, 0, "Запис не пройшов: Input/output error"},
      {"fail-read:S", 0, 1, "Читання не пройшло: Input/output error"},
      {"vanish:S:2", 1, 3, "64 - Читання не пройшло: No such device"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    clear_bus();
    bus::configure(row.description);
    // The bus was cleared for this row, so the first device found is the one just described. With
    // nothing found, at() throws instead of reading past the end.
    HidTransport link(hid::enumerate_devices().at(0));
    link.open();
    EXPECT_EQ(exchange(link, row.requests, row.reads), row.outcome);
  }
  // One unknown kind is enough to refuse a description, even after a valid entry.
  EXPECT_THROW(bus::configure("sim:A,bogus:B"), std::invalid_argument);
}

TEST_F(HidBus, MissingLibraryIsReportedByDiscoveryAndOpen) {
  // The part after the prefix is not pinned down; it only has to exist and stay on one line. The
  // same text must then come from loading, discovery and opening alike.
  const std::string text = hid::missing_library_text();
  EXPECT_THAT(text, StartsWith("Не встановлено бібліотеку hidapi: "));
  EXPECT_GT(text.size(), std::string("Не встановлено бібліотеку hidapi: ").size());
  EXPECT_EQ(text.find('\n'), std::string::npos);

  const char* absent[] = {"libhidapi-absent-for-this-test.so.0"};
  EXPECT_THAT([&] { hid::load_api(absent); }, FailsWith(text));

  // An empty override means that no library is available. It hides the fixture's table until the
  // end of the test and, being a local, goes before that table does.
  hid::ApiOverride missing(std::nullopt);
  EXPECT_THAT([] { hid::enumerate_devices(); }, FailsWith(text));
  // Opening all devices lets this error through. An empty list would look the same as having no
  // load connected.
  EXPECT_THAT([] { open_devices(); }, FailsWith(text));
  HidTransport link(SimulatedLoad::default_info());
  EXPECT_THAT([&] { link.open(); }, FailsWith(text));
}

// The controller over the real HID link, on loads that misbehave the way USB devices do.
class DeviceOverHid : public HidBus {
 protected:
  // The controller gets the test clock and its sleeper, so its pauses move the same time that the
  // bus waits do. The device is returned open.
  std::unique_ptr<Device> device_for(const std::shared_ptr<fakes::FakeHidDevice>& on_bus) {
    auto device =
        std::make_unique<Device>(std::make_shared<HidTransport>(on_bus->info), "", time.clock(), time.sleeper());
    device->open();
    return device;
  }
  testing::LogCapture log;
};

TEST_F(DeviceOverHid, ControllerDrivesASimulatedLoadThroughTheBus) {
  auto on_bus = add_load("SIM-0001");
  const auto device = device_for(on_bus);
  device->set_current(1.5);
  EXPECT_TRUE(device->load(true).load_on);
  EXPECT_DOUBLE_EQ(device->measure().amps, 1.5);
  EXPECT_TRUE(device->load(false).switched_off());
  EXPECT_EQ(device->time_scale(), 1.0);
  EXPECT_FALSE(device->simulated());  // a load on the bus, whatever answers behind it
  device->reopen();                   // a fresh handle to the same load, as after a link failure
  EXPECT_EQ(on_bus->opens, 2);
  EXPECT_FALSE(device->measure().load_on);
  device->close();
  // Reopening after an explicit close does nothing. The counts run: open gives 1 open, the first
  // reopen 1 close and 2 opens, close 2 closes, and the last reopen leaves both at 2.
  device->reopen();
  EXPECT_EQ(on_bus->closes, 2);
  EXPECT_EQ(on_bus->opens, 2);
}

TEST_F(DeviceOverHid, FragmentsAndGarbageBeforeTheReplyAreSkipped) {
  auto on_bus = add_load("SIM-0001");
  on_bus->noisy = true;
  EXPECT_DOUBLE_EQ(device_for(on_bus)->measure().volts, 4.15);
  // The fragment fails the length check and the full-length garbage the header check. Each is
  // logged and passed over, and the measurement still returns the real reply.
  EXPECT_THAT(log.messages(), ::testing::Contains(HasSubstr("пропускаю пакет (пакет має 10 байт, чекали 64)")));
  EXPECT_THAT(log.messages(), ::testing::Contains(HasSubstr("пропускаю пакет (неправильний заголовок")));
}

TEST_F(DeviceOverHid, SilentDeviceCostsFourTimeouts) {
  // Added by its info alone, without a simulated load, so requests are accepted but no reply ever
  // comes.
  auto on_bus = bus::add({.info = DeviceInfo{.vendor_id = 0x0483, .product_id = 0x5750, .serial_number = "S"}});
  const auto device = device_for(on_bus);
  EXPECT_THAT([&] { device->measure(); },
              ThrowsMessage<DeviceError>(StrEq("HID-пристрій (S): прилад не відповів на запит 0x05")));
  // The look for late replies does not wait; each of the four reads waits its time-out.
  const auto wait = static_cast<int>(Device::READ_TIMEOUT.count());
  EXPECT_THAT(waits_ms, ElementsAre(0, wait, wait, wait, wait));
}

TEST_F(DeviceOverHid, ALoadThatLeavesTheBusFailsTheNextExchangeAtOnce) {
  auto on_bus = add_load("SIM-0001");
  on_bus->vanish_after_reads = 2;  // a measurement reads twice: once for late replies, once its own
  const auto device = device_for(on_bus);
  device->measure();
  const SteadyTime start = time.now();
  // The first measurement used up both permitted reads, so switching on fails at its first look
  // for late replies. The link error leaves the controller as it is, not turned into a
  // DeviceError.
  EXPECT_THAT([&] { device->load(true); }, FailsWith("Читання не пройшло: No such device"));
  // No time has passed: a lost link is not retried, unlike a silent device, which costs several
  // time-outs.
  EXPECT_EQ(time.now(), start);
  EXPECT_THAT([&] { device->measure(); }, FailsWith("Читання не пройшло: No such device"));
  EXPECT_TRUE(hid::enumerate_devices().empty());
}

TEST_F(DeviceOverHid, OpenDevicesSkipsALoadThatDoesNotOpen) {
  bus::configure("sim:SIM-0002,fail-open:SIM-0001,sim:SIM-0003,other:K-1");
  // Loads are tried in serial order, so the failing SIM-0001 comes first and must not stop the two
  // after it. Its path ends in 002 because it stands second in the description.
  const std::vector<std::shared_ptr<Device>> opened = open_devices();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0]->serial(), "SIM-0002");
  EXPECT_EQ(opened[1]->serial(), "SIM-0003");
  EXPECT_DOUBLE_EQ(opened[1]->measure().volts, 4.15);
  EXPECT_THAT(log.messages(), ::testing::Contains("WARNING не відкрився DL24 (SIM-0001): Не вдалось відкрити прилад "
                                                  "DL24 (SIM-0001): Failed to open a device with path 'fake-hid/002': "
                                                  "Permission denied"));
  for (const auto& device : opened) device->close();

  // The first two loads by serial are SIM-0001 and SIM-0002. The former fails to open and SIM-0003
  // is not tried in its place, which leaves one.
  const auto limited = open_devices(2);  // the limit counts loads found, not loads opened
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0]->serial(), "SIM-0002");
  limited[0]->close();
}

#ifdef FAKE_HIDAPI_LIBRARY
// The stand-in library that whole programs load in place of hidapi, bound the way the system's is.
TEST(FakeHidapiLibrary, ServesTheBusItsEnvironmentDescribes) {
  ::setenv("FAKE_HID_BUS", "sim:SIM-0001,silent:,other:K-1,vanish:SIM-0003:4", 1);
  const char* names[] = {FAKE_HIDAPI_LIBRARY};
  // The variable has to be set before this call. It is removed right after, and the bus still
  // matches the description, so the description has been taken in by the time the table is
  // returned.
  const HidApi table = hid::load_api(names);
  ::unsetenv("FAKE_HID_BUS");
  hid::ApiOverride stand_in(table);

  const auto loads = hid::enumerate_devices();
  // Three of the four entries are known loads. The one with an empty serial sorts first, which
  // puts the vanishing SIM-0003 at index 2.
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(loads[0].serial_number, "");
  EXPECT_EQ(loads[1].serial_number, "SIM-0001");
  EXPECT_EQ(hid::enumerate_devices({}, true).size(), 4u);

  Device vanishing(std::make_shared<HidTransport>(loads[2]));
  OpenScope<Device> scope(vanishing);
  EXPECT_FALSE(vanishing.measure().load_on);
  vanishing.measure();  // its fourth read
  // Each measurement reads twice, so two of them use up the four permitted reads, and the third
  // fails on its first.
  EXPECT_THAT([&] { vanishing.measure(); }, FailsWith("Читання не пройшло: No such device"));
}
#endif

}  // namespace
}  // namespace stand
