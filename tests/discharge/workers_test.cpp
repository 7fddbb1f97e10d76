// The channel worker on its own thread, over simulated loads and a real results database. Every
// wait is on a condition with a deadline.

#include "stand/discharge/workers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "support/write_lock.h"

namespace stand {
namespace {

using namespace std::chrono_literals;

constexpr auto DEADLINE = 15s;
constexpr double FAST_POLL = 0.05;

// Waits until the worker begins a new pass of its loop, so that the pass before it is complete.
void wait_for_next_pass(const ChannelWorker& worker) {
  const double before = worker.heartbeat();
  const auto until = std::chrono::steady_clock::now() + DEADLINE;
  while (worker.heartbeat() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = DEADLINE) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A load whose reads can be made to hang, as a load in the middle of a long exchange.
class StallingLoad : public Transport {
 public:
  const DeviceInfo& info() const override { return sim.info(); }
  void open() override { sim.open(); }
  void close() override { sim.close(); }
  std::size_t write(ByteView payload) override { return sim.write(payload); }
  std::optional<Bytes> read(int timeout_ms) override {
    {
      std::unique_lock lock(_lock);
      ++_waiting;
      _released.wait(lock, [this] { return !stalled; });
      --_waiting;
    }
    return sim.read(timeout_ms);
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

  FakeTransport sim;

 private:
  std::mutex _lock;  // guards stalled and _waiting
  std::condition_variable _released;
  bool stalled = false;
  int _waiting = 0;
};

class WorkerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChannelWorker> make_worker(double interval = FAST_POLL) {
    return std::make_shared<ChannelWorker>(slot, storage, interval);
  }

  std::shared_ptr<DischargeSession> new_session(Plan plan = {.position = 3}) {
    return std::make_shared<DischargeSession>(device, plan, storage);
  }

  std::string outcome_of(std::int64_t run_id) { return storage->get_run(run_id)->outcome; }

  std::shared_ptr<FakeTransport> sim = std::make_shared<FakeTransport>();
  std::shared_ptr<Device> device = std::make_shared<Device>(sim);
  std::shared_ptr<Slot> slot = std::make_shared<Slot>(std::make_shared<Position>(Position{.number = 3}), device);
  testing::TempDir folder;
  std::shared_ptr<Storage> storage = std::make_shared<Storage>(folder / "stand.db");

  void SetUp() override { device->open(); }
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
  EXPECT_EQ(outcome_of(*interrupted.id), OUTCOME_FAILED);
  EXPECT_EQ(outcome_of(*other_load.id), OUTCOME_RUNNING);

  // The load leaves the bus and comes back: not ready meanwhile, and no second recovery.
  const auto started_since = storage->start_run(stand::Run{.serial = "SIM-0001"});
  sim->broken = true;
  ASSERT_TRUE(eventually([&] { return !worker->ready(); }));
  EXPECT_FALSE(worker->off_confirmed());
  EXPECT_EQ(worker->message(), "немає підтвердження OFF: Прилад зник зі шини");
  sim->broken = false;
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  EXPECT_TRUE(worker->off_confirmed());
  EXPECT_EQ(outcome_of(*started_since.id), OUTCOME_RUNNING);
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
  try {
    worker->start(new_session());
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "прилад ще не готовий до запуску");
  }
  EXPECT_EQ(slot->session.load(), nullptr);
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
    try {
      worker->start(new_session());
      FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "попередній результат ще не збережено");
    }
    EXPECT_EQ(slot->session.load(), first);
    other.release();
  }
  ASSERT_TRUE(eventually([&] { return !first->pending_save(); }));
  EXPECT_EQ(outcome_of(*first->run()->id), OUTCOME_STOPPED);
  worker->close();
}

TEST_F(WorkerTest, FailedStartLeavesTheFailedSessionAndShowsItsMessage) {
  sim->cell = Cell{.full_volts = 2.7, .empty_volts = 2.7};
  auto worker = make_worker();
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  auto session = new_session();
  worker->start(session);
  ASSERT_TRUE(eventually([&] { return !worker->busy(); }));
  EXPECT_EQ(slot->session.load(), session);
  EXPECT_EQ(session->state(), State::FAILED);
  EXPECT_EQ(worker->message(), "не вдалося почати: напруга елемента вже нижча або дорівнює порогу");
  EXPECT_TRUE(worker->off_confirmed());
  worker->close();
}

TEST_F(WorkerTest, RunsADischargeToItsCutoffAndStoresTheResult) {
  sim->speed = 1200.0;  // a 0.2 Ah cell empties in well under a second
  sim->cell = Cell{.capacity_ah = 0.2};
  auto worker = make_worker();
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  auto session = new_session(Plan{.position = 3, .expected_ah = 0.2});
  worker->start(session);
  ASSERT_TRUE(eventually([&] { return finished(session->state()) && !session->pending_save(); }));
  EXPECT_EQ(session->state(), State::DONE);
  EXPECT_TRUE(eventually([&] { return worker->off_confirmed(); }));
  EXPECT_EQ(outcome_of(*session->run()->id), OUTCOME_DONE);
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

TEST_F(WorkerTest, StopWithoutASessionStillConfirmsOff) {
  auto worker = make_worker(30.0);  // no idle poll would come before the stop is handled
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  wait_for_next_pass(*worker);  // the first idle poll is done; the next is 30 s away
  sim->load_on = true;
  worker->stop();
  ASSERT_TRUE(eventually([&] { return !sim->load_on; }));
  EXPECT_TRUE(worker->off_confirmed());
  EXPECT_EQ(worker->message(), "");  // switched off by the stop, not by the idle policing
  worker->close();
}

TEST_F(WorkerTest, EndingNormallySendsOneLastConfirmedOff) {
  auto worker = make_worker(30.0);
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));
  wait_for_next_pass(*worker);
  sim->load_on = true;
  worker->close();
  EXPECT_FALSE(worker->alive());
  EXPECT_FALSE(sim->load_on);
}

TEST(WorkerClose, GivesUpOnAThreadStuckInAnExchangeAfterTwoSeconds) {
  auto load = std::make_shared<StallingLoad>();
  auto device = std::make_shared<Device>(load);
  device->open();
  testing::TempDir folder;
  auto storage = std::make_shared<Storage>(folder / "stand.db");
  auto slot = std::make_shared<Slot>(std::make_shared<Position>(Position{.number = 1}), device);
  auto worker = std::make_shared<ChannelWorker>(slot, storage, FAST_POLL);
  ASSERT_TRUE(eventually([&] { return worker->ready(); }));

  load->stall(true);
  ASSERT_TRUE(eventually([&] { return load->stuck(); }));
  const auto before = std::chrono::steady_clock::now();
  worker->close();
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 4s);
  EXPECT_TRUE(worker->alive());

  load->stall(false);  // the exchange ends; the thread finishes by itself
  EXPECT_TRUE(eventually([&] { return !worker->alive(); }));
}

TEST(WorkerClose, ManyWorkersAskedFirstAreWaitedForAgainstOneDeadline) {
  testing::TempDir folder;
  auto storage = std::make_shared<Storage>(folder / "stand.db");
  auto stuck_load = std::make_shared<StallingLoad>();
  auto free_sim = std::make_shared<FakeTransport>();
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

}  // namespace
}  // namespace stand
