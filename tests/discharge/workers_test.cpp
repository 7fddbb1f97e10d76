// The channel worker on its own thread, over simulated loads and a real results database. The
// worker, its load and the simulated cell run on one test clock that the worker's pauses move on,
// so minutes of polling pass in milliseconds; every wait of the test is on a condition with a
// deadline.

#include "stand/discharge/workers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "helpers/eventually.h"
#include "helpers/log_capture.h"
#include "helpers/temp_dir.h"
#include "helpers/test_clock.h"
#include "helpers/write_lock.h"
#include "stand/link/simulator.h"

namespace stand {
namespace {

using namespace std::chrono_literals;

using ::testing::Contains;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr auto FAST_POLL = 50ms;  // for the workers on the real clock
using TestClockAge = testing::TestClock::Duration;

// A load whose reads can be made to hang, as a load in the middle of a long exchange.
class StallingLoad : public Transport {
 public:
  const DeviceInfo& info() const override { return sim.info(); }
  void open() override { sim.open(); }
  void close() override { sim.close(); }
  std::size_t write(ByteView payload) override {
    ++_writes;
    return sim.write(payload);
  }
  std::size_t writes() const { return _writes; }
  std::optional<Bytes> read(std::chrono::milliseconds timeout) override {
    {
      std::unique_lock lock(_lock);
      ++_waiting;
      _released.wait(lock, [this] { return !stalled; });
      --_waiting;
    }
    return sim.read(timeout);
  }
  bool stuck() {
    std::lock_guard lock(_lock);
    return _waiting > 0;
  }
  void stall(bool on) {
    std::lock_guard lock(_lock);
    stalled = on;
    _released.notify_all();
  }

  SimulatedLoad sim;

 private:
  std::mutex _lock;  // guards stalled and _waiting
  std::condition_variable _released;
  bool stalled = false;
  int _waiting = 0;
  std::atomic<std::size_t> _writes = 0;
};

class WorkerTest : public ::testing::Test {
 protected:
  // A worker whose pauses move the test clock on: polls follow each other at once.
  std::shared_ptr<ChannelWorker> make_worker() {
    return std::make_shared<ChannelWorker>(slot, storage, 1s, time.clock(), time.yielding_sleeper());
  }
  // A worker whose waits are real while the test clock stands still: after its first poll no
  // other comes, and only commands move it.
  std::shared_ptr<ChannelWorker> make_still_worker() {
    auto worker = std::make_shared<ChannelWorker>(slot, storage, 30s, time.clock());
    EXPECT_TRUE(eventually([&] { return worker->ready(); }));
    // The pass that made it ready also made the first poll; a new pass proves it complete.
    time.advance(1ms);
    EXPECT_TRUE(eventually([&] { return worker->heartbeat() == time.now(); }));
    return worker;
  }

  std::shared_ptr<DischargeSession> new_session(Plan plan = {.position = 3}) {
    return std::make_shared<DischargeSession>(device, plan, storage);
  }

  Outcome stored_outcome(std::int64_t run_id) { return storage->get_run(run_id)->outcome; }

  testing::TestClock time;
  std::shared_ptr<SimulatedLoad> sim = std::make_shared<SimulatedLoad>();
  std::shared_ptr<Device> device = std::make_shared<Device>(sim, "", time.clock(), time.sleeper());
  std::shared_ptr<Slot> slot = std::make_shared<Slot>(std::make_shared<Position>(Position{.number = 3}), device);
  testing::TempDir folder;
  std::shared_ptr<Storage> storage = std::make_shared<Storage>(folder / "stand.db");

  void SetUp() override {
    sim->clock = time.clock();
    device->open();
  }
};

TEST_F(WorkerTest, SwitchesALoadLeftOnOffAndClosesTheInterruptedRunOnceBeforeItIsReady) {
  const auto interrupted = storage->start_run(stand::Run{.serial = "SIM-0001"});
  const auto other_load = storage->start_run(stand::Run{.serial = "SIM-0002"});
  sim->load_on = true;

  auto worker = make_worker();
  EXPECT_EQ(worker->message(), "перевірка приладу");
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  EXPECT_TRUE(worker->off_confirmed());
  EXPECT_FALSE(sim->load_on);
  EXPECT_EQ(worker->message(), "перерваний тест збережено як помилку");
  EXPECT_EQ(stored_outcome(*interrupted.id), Outcome::FAILED);
  EXPECT_EQ(stored_outcome(*other_load.id), Outcome::RUNNING);

  // The load leaves the bus and comes back: not ready meanwhile, and no second recovery.
  const auto started_since = storage->start_run(stand::Run{.serial = "SIM-0001"});
  sim->broken = true;
  ASSERT_TRUE(eventually([&] { return !worker->ready(); }));
  EXPECT_FALSE(worker->off_confirmed());
  EXPECT_EQ(worker->message(), "немає підтвердження OFF: Прилад зник зі шини");
  sim->broken = false;
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  EXPECT_TRUE(worker->off_confirmed());
  EXPECT_EQ(stored_outcome(*started_since.id), Outcome::RUNNING);
  worker->close();
}

TEST_F(WorkerTest, NothingToRecoverClearsTheMessageAndTheThreadCarriesThePositionNumber) {
  auto worker = make_worker();
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  EXPECT_EQ(worker->message(), "");
  EXPECT_TRUE(worker->alive());

  bool named = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == "load-3";
  }
  EXPECT_TRUE(named);
  worker->close();
  EXPECT_FALSE(worker->alive());
}

TEST_F(WorkerTest, StartIsRefusedWhileNotReadyAndTheSlotKeepsItsSession) {
  sim->broken = true;
  auto worker = make_worker();
  ASSERT_TRUE(eventually([&] { return worker->message().starts_with("немає підтвердження OFF"); }));
  EXPECT_THAT([&] { worker->start(new_session()); },
              ThrowsMessage<std::runtime_error>(StrEq("прилад ще не готовий до запуску")));
  EXPECT_EQ(slot->session.get(), nullptr);
  EXPECT_FALSE(worker->busy());
  worker->close();
}

TEST_F(WorkerTest, StartIsRefusedWhileThePreviousResultIsNotSaved) {
  auto worker = make_worker();
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  auto first = new_session();
  worker->start(first);
  ASSERT_TRUE(eventually([&] { return first->state() == State::RUNNING; }));
  {
    testing::WriteLock other(folder / "stand.db");
    worker->stop();
    ASSERT_TRUE(eventually([&] { return first->state() == State::STOPPED && worker->off_confirmed(); }));
    ASSERT_TRUE(first->pending_save());
    EXPECT_THAT([&] { worker->start(new_session()); },
                ThrowsMessage<std::runtime_error>(StrEq("попередній результат ще не збережено")));
    EXPECT_EQ(slot->session.get(), first);
    other.release();
  }
  ASSERT_TRUE(eventually([&] { return !first->pending_save(); }));
  EXPECT_EQ(stored_outcome(*first->run()->id), Outcome::STOPPED);
  worker->close();
}

TEST_F(WorkerTest, FailedStartLeavesTheFailedSessionAndShowsItsMessage) {
  sim->cell = Cell{.full_volts = 2.7, .empty_volts = 2.7};
  auto worker = make_worker();
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  auto session = new_session();
  worker->start(session);
  ASSERT_TRUE(eventually([&] { return !worker->busy(); }));
  EXPECT_EQ(slot->session.get(), session);
  EXPECT_EQ(session->state(), State::FAILED);
  EXPECT_EQ(worker->message(), "не вдалося почати: напруга елемента вже нижча або дорівнює порогу");
  EXPECT_TRUE(worker->off_confirmed());
  worker->close();
}

TEST_F(WorkerTest, RunsADischargeToItsCutoffAndStoresTheResult) {
  sim->cell = Cell{.capacity_ah = 0.2};  // 12 minutes at 1 A, of test time
  auto worker = make_worker();
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  auto session = new_session(Plan{.position = 3, .expected_ah = 0.2});
  worker->start(session);
  ASSERT_TRUE(eventually([&] { return finished(session->state()) && !session->pending_save(); }));
  EXPECT_EQ(session->state(), State::DONE);
  EXPECT_TRUE(eventually([&] { return worker->off_confirmed(); }));
  EXPECT_EQ(stored_outcome(*session->run()->id), Outcome::DONE);
  worker->close();
}

TEST_F(WorkerTest, IdleLoadSwitchedOnAtItsButtonIsSwitchedOffWithinAPoll) {
  auto worker = make_worker();
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  sim->load_on = true;
  ASSERT_TRUE(eventually([&] { return worker->message() == "вимкнено навантаження, увімкнене поза програмою"; }));
  EXPECT_FALSE(sim->load_on);
  EXPECT_TRUE(worker->off_confirmed());
  worker->close();
}

TEST_F(WorkerTest, LinkLostInATestIsRetriedThroughTheSessionUntilOffIsConfirmed) {
  auto worker = make_worker();
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  auto session = new_session();
  worker->start(session);
  ASSERT_TRUE(eventually([&] { return session->state() == State::RUNNING; }));
  sim->broken = true;
  ASSERT_TRUE(
      eventually([&] { return worker->message().starts_with("втрачено звʼязок: Прилад зник зі шини; OFF НЕ"); }));
  EXPECT_EQ(session->state(), State::FAILED);
  EXPECT_FALSE(worker->off_confirmed());
  sim->broken = false;
  ASSERT_TRUE(eventually([&] { return worker->off_confirmed(); }));
  EXPECT_FALSE(session->link_error());
  EXPECT_FALSE(sim->load_on);
  worker->close();
}

TEST_F(WorkerTest, HeartbeatStaysFreshWhileTheLoadIsAway) {
  // Every pause of the worker notes how old its heartbeat will be when the pause ends.
  std::atomic<const ChannelWorker*> watched = nullptr;
  std::mutex oldest_lock;  // guards oldest
  TestClockAge oldest{};
  const auto noting_pause = [&](TestClockAge pause) {
    if (const ChannelWorker* worker = watched) {
      std::lock_guard lock(oldest_lock);
      oldest = std::max(oldest, time.now() - worker->heartbeat() + pause);
    }
    time.advance(pause);
    std::this_thread::yield();
  };
  auto worker = std::make_shared<ChannelWorker>(slot, storage, 2s, time.clock(), noting_pause);
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  sim->broken = true;
  ASSERT_TRUE(eventually([&] { return !worker->ready(); }));
  watched = worker.get();
  const SteadyTime until = time.now() + 10s;  // five retries of the unplugged load
  ASSERT_TRUE(eventually([&] { return time.now() >= until; }));
  worker->close();
  std::lock_guard lock(oldest_lock);
  EXPECT_LE(oldest, ChannelWorker::COMMAND_WAIT_MAX);
}

TEST_F(WorkerTest, StopWithoutASessionStillConfirmsOff) {
  auto worker = make_still_worker();  // no idle poll comes before the stop is handled
  sim->load_on = true;
  worker->stop();
  ASSERT_TRUE(eventually([&] { return !sim->load_on; }));
  EXPECT_TRUE(worker->off_confirmed());
  EXPECT_EQ(worker->message(), "");  // switched off by the stop, not by the idle policing
  worker->close();
}

TEST_F(WorkerTest, LastOffIsSkippedAndLoggedWhenTheOwnerHasClosedTheLoad) {
  testing::LogCapture log(spdlog::level::warn);
  auto worker = make_still_worker();
  device->close();
  worker->close();
  EXPECT_FALSE(worker->alive());
  EXPECT_FALSE(sim->opened());
  EXPECT_THAT(log.messages(), Contains("WARNING позиція 3: прилад уже закрито, останнє OFF працівника пропущено"));
}

TEST_F(WorkerTest, EndingNormallySendsOneLastConfirmedOff) {
  auto worker = make_still_worker();
  sim->load_on = true;
  worker->close();
  EXPECT_FALSE(worker->alive());
  EXPECT_FALSE(sim->load_on);
}

// A ready worker on the real clock whose load then hangs in the middle of an exchange.
class StuckWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    device->open();
    worker = std::make_shared<ChannelWorker>(slot, storage, FAST_POLL);
    ASSERT_TRUE(eventually([&] { return worker->ready(); }));
    load->stall(true);
    ASSERT_TRUE(eventually([&] { return load->stuck(); }));
  }

  std::shared_ptr<StallingLoad> load = std::make_shared<StallingLoad>();
  std::shared_ptr<Device> device = std::make_shared<Device>(load);
  testing::TempDir folder;
  std::shared_ptr<Storage> storage = std::make_shared<Storage>(folder / "stand.db");
  std::shared_ptr<Slot> slot = std::make_shared<Slot>(std::make_shared<Position>(Position{.number = 1}), device);
  std::shared_ptr<ChannelWorker> worker;
};

TEST_F(StuckWorker, CloseGivesUpAfterItsWait) {
  constexpr auto WAIT = ChannelWorker::CLOSE_WAIT / 4;
  const auto before = std::chrono::steady_clock::now();
  worker->close(WAIT);
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, WAIT - 100ms);
  EXPECT_LT(waited, 2 * WAIT);
  EXPECT_TRUE(worker->alive());

  load->stall(false);  // the exchange ends; the thread finishes by itself
  EXPECT_TRUE(eventually([&] { return !worker->alive(); }));
}

TEST(WorkerClose, ManyWorkersAskedFirstAreWaitedForAgainstOneDeadline) {
  testing::TempDir folder;
  auto storage = std::make_shared<Storage>(folder / "stand.db");
  auto stuck_load = std::make_shared<StallingLoad>();
  auto free_sim = std::make_shared<SimulatedLoad>();
  std::vector<std::shared_ptr<Device>> devices = {std::make_shared<Device>(stuck_load),
                                                  std::make_shared<Device>(free_sim)};
  std::vector<std::shared_ptr<ChannelWorker>> workers;
  for (int i = 0; i < 2; ++i) {
    devices[i]->open();
    auto slot = std::make_shared<Slot>(std::make_shared<Position>(Position{.number = i + 1}), devices[i]);
    workers.push_back(std::make_shared<ChannelWorker>(slot, storage, FAST_POLL));
  }
  for (auto& worker : workers) ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  stuck_load->stall(true);
  ASSERT_TRUE(eventually([&] { return stuck_load->stuck(); }));

  const auto before = std::chrono::steady_clock::now();
  for (auto& worker : workers) worker->begin_close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);  // asking never waits
  const auto deadline = before + 1s;
  EXPECT_FALSE(workers[0]->wait_closed(deadline));
  EXPECT_TRUE(workers[1]->wait_closed(deadline));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1900ms);  // one deadline, not one each
  EXPECT_FALSE(free_sim->load_on);

  stuck_load->stall(false);
  EXPECT_TRUE(eventually([&] { return !workers[0]->alive(); }));
  EXPECT_TRUE(workers[0]->wait_closed(std::chrono::steady_clock::now()));  // ended since: asking again says so
}

// The owner gave up waiting for a worker stuck in an exchange and closes the load itself: from
// then on nothing reaches the load, whatever the worker does on its way out.
TEST_F(StuckWorker, ALoadItsOwnerClosedIsNeverTouchedByTheWorkerLeftBehind) {
  worker->close(ChannelWorker::CLOSE_WAIT / 4);
  ASSERT_TRUE(worker->alive());

  // The owner's close waits for the exchange in progress, which ends once the load answers.
  std::thread owner([&] { device->close(); });
  load->stall(false);
  owner.join();
  const std::size_t writes_at_close = load->writes();
  ASSERT_TRUE(eventually([&] { return !worker->alive(); }));
  EXPECT_EQ(load->writes(), writes_at_close);
  EXPECT_FALSE(load->sim.opened());
}

}  // namespace
}  // namespace stand
