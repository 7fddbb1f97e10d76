// One owner per load: the owner's close waits for the exchange in progress and is final, so that a
// worker thread that outlives it can neither reopen the load nor talk to it beside the close.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "helpers/eventually.h"
#include "stand/link/device.h"
#include "stand/link/simulator.h"

namespace stand {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr const char* CLOSED = "Прилад закрито";

// A load that counts what reaches it; its reads that wait block while it is held, as a load in
// the middle of a long exchange does. Its own state is unguarded, like a real link's handle, so
// that only the device's lock keeps threads apart on it (and ThreadSanitizer sees otherwise).
class HeldLoad : public Transport {
 public:
  const DeviceInfo& info() const override { return _info; }
  void open() override {
    ++opens;
    _open = true;
  }
  void close() override {
    ++closes;
    if (_reading) closed_while_reading = true;
    _open = false;
  }
  std::size_t write(ByteView payload) override {
    if (!_open) throw TransportError("Прилад не відкритий");
    ++writes;
    return payload.size();
  }
  std::optional<Bytes> read(std::chrono::milliseconds timeout) override {
    if (!_open) throw TransportError("Прилад не відкритий");
    ++reads;
    if (timeout == 0ms) return std::nullopt;  // nothing late is waiting
    _reading = true;
    _wait_for_release();
    _reading = false;
    return protocol::measure_reply(Telemetry{.volts = 3.7});
  }

  // Test side: holds the next reads until release().
  void hold() { _set_held(true); }
  void release() { _set_held(false); }
  // Whether a read came to wait within the deadline.
  bool wait_until_held_read() {
    std::unique_lock lock(_lock);
    return _changed.wait_for(lock, testing::EVENTUALLY_DEADLINE, [this] { return _waiting; });
  }

  int opens = 0;
  int closes = 0;
  int writes = 0;
  int reads = 0;
  bool closed_while_reading = false;

 private:
  void _wait_for_release() {
    std::unique_lock lock(_lock);
    _waiting = true;
    _changed.notify_all();
    _changed.wait(lock, [this] { return !_held; });
    _waiting = false;
  }
  void _set_held(bool held) {
    std::lock_guard lock(_lock);
    _held = held;
    _changed.notify_all();
  }

  DeviceInfo _info = SimulatedLoad::default_info();
  bool _open = false;
  bool _reading = false;
  std::mutex _lock;  // guards _held and _waiting, the test's hand on the load
  std::condition_variable _changed;
  bool _held = false;
  bool _waiting = false;
};

class DeviceOwner : public ::testing::Test {
 protected:
  DeviceOwner() { device.open(); }

  std::shared_ptr<HeldLoad> load = std::make_shared<HeldLoad>();
  Device device{load};
};

TEST_F(DeviceOwner, ReopenGivesAFreshHandleUntilTheOwnerCloses) {
  EXPECT_FALSE(device.closed());
  device.reopen();
  EXPECT_EQ(load->closes, 1);
  EXPECT_EQ(load->opens, 2);

  device.close();
  EXPECT_TRUE(device.closed());
  device.reopen();
  device.open();
  EXPECT_EQ(load->closes, 2);
  EXPECT_EQ(load->opens, 2);
}

TEST_F(DeviceOwner, AClosedDeviceRefusesEveryOperationWithoutReachingTheLink) {
  device.close();
  const struct {
    const char* name;
    std::function<void()> call;
  } rows[] = {
      {"measure", [&] { device.measure(); }},
      {"settings", [&] { device.settings(); }},
      {"set_current", [&] { device.set_current(1.0); }},
      {"set_cutoff", [&] { device.set_cutoff(3.0); }},
      {"select_cc", [&] { device.select_cc(); }},
      {"load ON", [&] { device.load(true); }},
      {"load OFF", [&] { device.load(false); }},
      {"set_timer_minutes", [&] { device.set_timer_minutes(60); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(row.call, ThrowsMessage<TransportError>(StrEq(CLOSED)));
  }
  EXPECT_EQ(load->writes, 0);
  EXPECT_EQ(load->reads, 0);
}

TEST_F(DeviceOwner, CloseWaitsForTheExchangeInProgressAndNothingReachesTheLinkAfterIt) {
  load->hold();
  // The worker: a measurement held inside the load, then what a worker that outlived the close
  // of its device would try.
  auto worker = std::async(std::launch::async, [this] {
    const Telemetry measured = device.measure();
    EXPECT_TRUE(eventually([this] { return device.closed(); }));
    device.reopen();
    EXPECT_THAT([this] { device.measure(); }, ThrowsMessage<TransportError>(StrEq(CLOSED)));
    EXPECT_THAT([this] { device.load(false); }, ThrowsMessage<TransportError>(StrEq(CLOSED)));
    return measured;
  });
  EXPECT_TRUE(load->wait_until_held_read());

  std::atomic<bool> closing = false;
  auto owner = std::async(std::launch::async, [this, &closing] {
    closing = true;
    device.close();
  });
  EXPECT_TRUE(eventually([&closing] { return closing.load(); }));
  load->release();

  EXPECT_DOUBLE_EQ(worker.get().volts, 3.7);  // the exchange in progress ended as usual
  owner.get();
  EXPECT_FALSE(load->closed_while_reading);
  EXPECT_EQ(load->closes, 1);
  EXPECT_EQ(load->opens, 1);
  EXPECT_EQ(load->writes, 1);
}

}  // namespace
}  // namespace stand
