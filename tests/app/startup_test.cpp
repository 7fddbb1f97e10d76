// Start-up's parts in-process: binding loads to positions, the claims on loads, the instance lock,
// and a stop by SIGTERM while a discharge runs.

#include "stand/app/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QStackedWidget>
#include <QTextDocumentFragment>
#include <csignal>

#include "app/lock_refusals.h"
#include "fakes/fake_hid_bus.h"
#include "gui/stand_fixture.h"
#include "stand/app/close_on_signal.h"
#include "stand/app/devices.h"
#include "stand/link/hid.h"
#include "stand/link/hid_library.h"

namespace stand::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::shared_ptr<Device> load(const std::string& serial) {
  DeviceInfo info = SimulatedLoad::default_info();
  info.serial_number = serial;
  return std::make_shared<Device>(std::make_shared<SimulatedLoad>(info));
}

// "serial" for each slot in order, "-" for a slot without a load.
std::vector<std::string> placement(const std::vector<std::shared_ptr<Slot>>& slots) {
  std::vector<std::string> placed;
  for (const auto& slot : slots) placed.push_back(slot->device ? slot->device->serial() : "-");
  return placed;
}

TEST(BuildSlots, KnownLoadsKeepTheirPositionsAndNewOnesFillTheLowestUnboundFirst) {
  Config config;
  config.bind(1, "");
  config.bind(2, "B");  // its load is missing: the position stays empty
  config.bind(3, "C");
  config.bind(4, "");
  const auto slots = build_slots(config, {load("N1"), load("C"), load("N2"), load("N3")});
  EXPECT_THAT(placement(slots), ElementsAre("N1", "-", "C", "N2"));
  EXPECT_EQ(config.position(1)->serial, "N1");
  EXPECT_EQ(config.position(2)->serial, "B");
  EXPECT_EQ(config.position(4)->serial, "N2");
  EXPECT_EQ(config.position_of("N3"), nullptr);       // beyond the free positions: no slot
  EXPECT_EQ(slots[0]->position, config.position(1));  // the configuration's own record
}

TEST(BuildSlots, LoadsBeyondThePositionsAreNamedWithTheCounts) {
  Config config;
  config.bind(1, "");
  config.bind(2, "");
  const std::vector devices = {load("N1"), load("N2"), load("N3")};
  const auto slots = build_slots(config, devices);
  EXPECT_EQ(loads_beyond_positions(slots, devices),
            "знайдено навантажень: 3, позицій: 2; без позиції: N3 (додайте позицію у файл налаштувань)");
  EXPECT_EQ(loads_beyond_positions(slots, {devices[0], devices[1]}), "");
}

TEST(BuildSlots, AConfigurationWithoutPositionsGetsOneAndTwo) {
  Config config;
  const auto slots = build_slots(config, {load("N1")});
  EXPECT_THAT(placement(slots), ElementsAre("N1", "-"));
  ASSERT_EQ(config.positions.size(), 2u);
  EXPECT_EQ(config.positions[1]->number, 2);
}

TEST(LoadClaims, ALoadClaimedElsewhereIsRefusedUntilItsClaimGoes) {
  ::stand::testing::TempDir folder;
  const std::string serial = "ЛАБ/1 ../x";  // the serial is the load's word: it may hold anything
  auto first = std::make_unique<LoadClaims>(folder.path());
  ASSERT_TRUE(first->claim(serial));
  LoadClaims second(folder.path());
  EXPECT_FALSE(second.claim(serial));
  EXPECT_TRUE(second.claim("another"));
  first.reset();
  EXPECT_TRUE(second.claim(serial));
}

TEST(CollectDevices, OneLoadPerSerialNoneWithoutOneNoneClaimedElsewhereAndAFailedOpenLeavesTheSerialFree) {
  namespace bus = ::stand::fakes::hid_bus;
  bus::reset();
  const hid::ApiOverride api{bus::table()};
  // Sorted by serial and then path: the first "COLLECT-A" cannot be opened, so the second is tried.
  bus::configure("fail-open:COLLECT-A,sim:COLLECT-A,sim:,sim:COLLECT-B,sim:COLLECT-C,sim:COLLECT-C");
  ::stand::testing::TempDir folder;
  LoadClaims elsewhere(folder.path());
  ASSERT_TRUE(elsewhere.claim("COLLECT-B"));

  LoadClaims nowhere(folder / "missing");
  EXPECT_THAT(collect_devices(nowhere).devices, ::testing::IsEmpty());  // no claim, no load: never a silent pass

  LoadClaims claims(folder.path());
  const auto devices = collect_devices(claims).devices;
  std::vector<std::string> collected;
  for (const auto& device : devices) {
    const Bytes& path = device->info().path;
    collected.push_back(device->serial() + " " + std::string(path.begin(), path.end()));
  }
  EXPECT_THAT(collected, ElementsAre("COLLECT-A fake-hid/002", "COLLECT-C fake-hid/005"));
  LoadClaims third(folder.path());
  EXPECT_FALSE(third.claim("COLLECT-A"));  // the load that opened stays claimed
  for (const auto& device : devices) device->close();
  bus::reset();
}

TEST(InstanceLock, AStartWithoutTheLockIsRefusedWithABoxOfItsOwnReasonAndTwo) {
  for (const auto& row : ::stand::testing::LOCK_REFUSALS) {
    SCOPED_TRACE(row.name);
    ::stand::testing::TempDir folder;
    const auto other = ::stand::testing::arrange_lock_refusal(row, folder.path());
    ASSERT_EQ(other->isLocked(), row.held_elsewhere);

    auto shown = std::make_shared<gui::testing::ScriptedDialogs>();
    const std::vector<std::string> args = {"--config", (folder / CONFIG_NAME).string()};
    EXPECT_EQ(main(args, shown), 2);
    ASSERT_EQ(shown->shown.size(), 1u);
    EXPECT_EQ(shown->shown[0].title, row.title);
    EXPECT_EQ(shown->shown[0].text, ::stand::testing::lock_refusal_text(row, folder.path()));
    EXPECT_FALSE(std::filesystem::exists(folder / "logs"));  // nothing was logged yet
  }
}

// Loads on the bus that the program cannot use, as start-up finds and places them: each card says
// why and what to do instead of looking like a position without a load.
class UnusableLoadsTest : public gui::testing::StandTest {
 protected:
  void SetUp() override { ::stand::fakes::hid_bus::reset(); }
  void TearDown() override {
    StandTest::TearDown();
    for (const auto& slot : slots) {
      if (slot->device) slot->device->close();
    }
    ::stand::fakes::hid_bus::reset();
  }
  const hid::ApiOverride api{::stand::fakes::hid_bus::table()};
};

TEST_F(UnusableLoadsTest, EachCardSaysWhyItsLoadCouldNotBeOpenedAndWhatToDo) {
  ::stand::fakes::hid_bus::configure("fail-open:A-NOACCESS,sim:B-ELSEWHERE,busy:C-BUSY,sim:D-FINE");
  LoadClaims elsewhere(folder.path());  // another copy of the program drives B
  ASSERT_TRUE(elsewhere.claim("B-ELSEWHERE"));
  LoadClaims claims(folder.path());
  const FoundLoads found = collect_devices(claims);
  ASSERT_EQ(found.devices.size(), 1u);
  config->poll_seconds = POLL;
  config->bind(1, "A-NOACCESS");
  config->bind(2, "B-ELSEWHERE");
  config->bind(3, "");
  config->bind(4, "");
  config->bind(5, "");
  config->save(folder / CONFIG_NAME);
  slots = build_slots(*config, found.devices, found.unopened);
  open_window();
  window->tick();

  struct Row {
    int position;
    std::string serial_line;
    std::string alarm;        // the first words of the alarm
    std::string advice = "";  // its last words, where they matter
  };
  for (const Row& row :
       {Row{1, "немає доступу до приладу", "немає доступу до приладу: потрібне правило udev", hid::NO_ACCESS_ADVICE},
        Row{2, "прилад зайнятий іншою програмою", "прилад зайнятий іншою програмою"}, Row{3, "прилад D-FINE", ""},
        Row{4, "прилад зайнятий іншою програмою", "прилад зайнятий іншою програмою"},
        Row{5, "прилад не знайдено", ""}}) {
    SCOPED_TRACE(row.position);
    const gui::PositionCard& shown = card(row.position);
    EXPECT_EQ(shown.serial->text().toStdString(), row.serial_line);
    if (row.alarm.empty()) {
      EXPECT_TRUE(shown.alarm->text().isEmpty());
      continue;
    }
    EXPECT_EQ(shown.panel->currentWidget(), shown.alarm);
    EXPECT_THAT(QTextDocumentFragment::fromHtml(shown.alarm->text()).toPlainText().toStdString(),
                ::testing::StartsWith(row.alarm + "\n"));
    EXPECT_THAT(QTextDocumentFragment::fromHtml(shown.alarm->text()).toPlainText().toStdString(),
                ::testing::EndsWith(row.advice));
    EXPECT_FALSE(shown.start_button->isEnabled());
  }
  // The load that opened went to the first free position, and the busy one to the next.
  EXPECT_EQ(config->position(3)->serial, "D-FINE");
  EXPECT_EQ(config->position(4)->serial, "");  // never bound: it may open elsewhere next time
}

class SignalTest : public gui::testing::StandTest {};

TEST_F(SignalTest, SigtermWhileADischargeRunsClosesWithTheRunStoppedAndTheLoadOff) {
  make_stand({true, true});
  open_window();
  show_window();
  CloseOnSignal on_signal([this] { window->close_on_request_of_system(); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return all_ready(); }, 15000));
  ASSERT_EQ(card(1).on_start(true), "");
  ASSERT_TRUE(QTest::qWaitFor([&] { return running(1); }, 15000));

  std::raise(SIGTERM);
  std::raise(SIGTERM);  // a second one while closing changes nothing
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 15000));
  EXPECT_TRUE(dialogs->shown.empty());  // nobody was asked
  EXPECT_EQ(storage->get_run(*session(1)->run()->id)->outcome, Outcome::STOPPED);
  EXPECT_FALSE(sims[0]->load_on);
}

}  // namespace
}  // namespace stand::app
