// One poll of remote assistance as the bridge client makes it every 2 s, with the state of a
// 24-position stand that discharges and the PNG image of its 1000×480 window, against the local
// bridge of the tests:
// - the whole round trip (the recorder's snapshot, the body with its Base64 image, the POST over
//   loopback, the reply decoded), with the request's size in bytes;
// - the client's own work alone, the same steps without the network (goal: under 10 ms a poll).

#include <benchmark/benchmark.h>

#include "fakes/fake_bridge.h"
#include "helpers/temp_dir.h"
#include "running_stand.h"
#include "stand/app/startup.h"
#include "stand/gui/support_view.h"
#include "stand/remote/remote_core.h"

namespace {

using namespace stand;
using support::Json;

const Json REPLY = {{"acked", Json::array()}, {"commands", Json::array()}, {"paired", true}};

// The recorder as remote assistance finds it: the stand's state and window image published, and
// a full ring of recent events.
struct Recorded {
  Recorded() : stand(QSize(app::WINDOW_WIDTH, app::WINDOW_HEIGHT)) {
    for (int i = 0; i < 32; ++i)
      recorder.event("log", {{"level", "WARNING"},
                             {"source", "workers"},
                             {"thread", "load-3"},
                             {"message", "позиція 3: навантаження не відповіло, повтор"}});
    recorder.publish(stand.runtime->snapshot(), gui::png_of(*stand.window));
  }

  bench::RunningStand stand;
  testing::TempDir folder;
  support::SupportRecorder recorder{folder.path()};
};

void BM_PollRoundTrip(benchmark::State& state) {
  Recorded recorded;
  testing::FakeBridge bridge;
  remote::RemoteClient client(nullptr, {.endpoint = bridge.origin(), .allow_local = true});
  std::size_t request_bytes = 0;
  for (auto _ : state) {
    bridge.script("/api/device/poll", testing::BridgeAnswer::json(REPLY));
    const Json body =
        remote::poll_body("sess-0001", recorded.recorder.remote_snapshot(), Json::array(), remote::MAX_BODY);
    request_bytes = remote::request_text(body).size();
    benchmark::DoNotOptimize(client.request("/api/device/poll", body));
  }
  state.counters["request_bytes"] = static_cast<double>(request_bytes);
  recorded.recorder.close();
}
BENCHMARK(BM_PollRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ClientOwnWorkPerPoll(benchmark::State& state) {
  Recorded recorded;
  const std::string reply = REPLY.dump();
  for (auto _ : state) {
    const Json body =
        remote::poll_body("sess-0001", recorded.recorder.remote_snapshot(), Json::array(), remote::MAX_BODY);
    benchmark::DoNotOptimize(remote::request_text(body));
    benchmark::DoNotOptimize(Json::parse(reply));
  }
  recorded.recorder.close();
}
BENCHMARK(BM_ClientOwnWorkPerPoll)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
