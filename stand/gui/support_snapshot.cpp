// The state document of the stand, as the support view hands it to the recorder once a second.

#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <algorithm>
#include <cmath>

#include "stand/gui/main_window.h"
#include "stand/gui/position_card.h"
#include "stand/gui/support_view.h"
#include "stand/results/sync.h"
#include "stand/util/platform.h"

namespace stand::gui {
namespace {

using support::Json;

// With 2 decimals, 1.236 is scaled to 123.6, rounded to 124 and scaled back to 1.24; std::round
// takes halves away from zero.
double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

struct Settings {
  double current;
  double cutoff;
  double expected_ah;
};

// What the operator sees at this moment: the plan of a running discharge; otherwise the card's
// spin boxes, values typed but not yet used included; otherwise the position's configuration.
Settings settings_shown(const Slot& slot, const DischargeSession* session, const PositionCard* card) {
  // A session in another state still holds its old plan, so it is passed over in favour of what
  // the card shows.
  if (session && session->state() == State::RUNNING)
    return {session->plan.current, session->plan.cutoff, session->plan.expected_ah};
  if (card) return {card->current->value(), card->cutoff->value(), card->expected->value()};
  return {slot.position->current, slot.position->cutoff, slot.position->expected_ah};
}

// Matches by the slot's address, not its contents, so `slot` must be the very object the card
// holds and not a copy. Null when no card shows it; settings_shown() then falls back to the
// configuration.
const PositionCard* card_of(const MainWindow& window, const Slot& slot) {
  const auto& cards = window.cards();
  const auto found =
      std::find_if(cards.begin(), cards.end(), [&](const PositionCard* card) { return card->slot().get() == &slot; });
  return found != cards.end() ? *found : nullptr;
}

// What the position's worker publishes or, without a worker, its session.
struct ChannelReport {
  Json off_confirmed;  // null without both
  std::string message;
  std::optional<Telemetry> last;
};

// All three values come from one source and are never mixed: a worker wins even when a session
// exists too. With neither, the message is empty and there is no telemetry.
ChannelReport report_of(const ChannelWorker* worker, const DischargeSession* session) {
  if (worker) return {worker->off_confirmed(), worker->message(), worker->last()};
  if (session) return {session->off_confirmed(), session->message(), session->last()};
  return {};
}

// The steady clock does not jump when the system's time is set; a moment later than now gives 0
// rather than a negative age.
double seconds_since(SteadyTime then) {
  return std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count());
}

// Describes one position. Null stands for a value that nobody can report now, which keeps "no
// worker" apart from a worker that is not alive or not ready.
Json channel(const MainWindow& window, const Slot& slot) {
  const ChannelWorker* worker = slot.worker;
  // Named so that it lives to the end of the function: `session` is only a bare pointer taken from
  // it.
  const auto session_holder = slot.session.get();
  const DischargeSession* session = session_holder.get();
  const ChannelReport report = report_of(worker, session);
  const Settings settings = settings_shown(slot, session, card_of(window, slot));
  const Json null;

  Json channel = Json::object();
  channel["position"] = slot.position->number;
  channel["serial"] = slot.device ? slot.device->serial() : slot.position->serial;
  channel["connected"] = slot.device != nullptr;
  channel["worker_alive"] = worker ? Json(worker->alive()) : null;
  channel["worker_age_seconds"] = worker ? Json(rounded(seconds_since(worker->heartbeat()), 2)) : null;
  channel["ready"] = worker ? Json(worker->ready()) : null;
  // Unlike the worker's fields above, this one is plain false without a worker, so it is always a
  // boolean.
  channel["busy"] = worker ? worker->busy() : false;
  // A position without a session is reported as IDLE, the same as one whose session is idle.
  channel["state"] = text(session ? session->state() : State::IDLE);
  channel["off_confirmed"] = report.off_confirmed;
  channel["pending_save"] = session ? session->pending_save() : false;
  channel["message"] = report.message;
  // Volts and amps stay null until a first measurement exists; a 0 would read as a measured zero.
  channel["volts"] = report.last ? Json(report.last->volts) : null;
  channel["amps"] = report.last ? Json(report.last->amps) : null;
  channel["capacity_ah"] = session ? Json(session->progress().capacity_ah) : null;
  channel["elapsed_seconds"] = session ? Json(std::chrono::duration<double>(session->elapsed()).count()) : null;
  channel["current_set"] = rounded(settings.current, 2);
  channel["cutoff_set"] = rounded(settings.cutoff, 2);
  channel["expected_ah"] = rounded(settings.expected_ah, 2);
  return channel;
}

// The upload queue: without a sync worker (no spreadsheet) the document says so.
Json sync_state(const MainWindow& window) {
  const auto& worker = window.sync_worker();
  if (!worker) return {{"configured", false}, {"busy", false}, {"last_result", nullptr}};
  // One call supplies sent, left and error, so the three belong to the same result.
  const SyncResult last = worker->result();
  Json result = Json::object();
  result["sent"] = last.sent;
  result["left"] = last.left;
  result["error"] = last.error;
  Json state = Json::object();
  state["configured"] = true;
  state["busy"] = worker->busy();
  state["last_result"] = std::move(result);
  return state;
}

}  // namespace

// Any mode other than SIMULATION reads as "hardware".
std::string_view text(SupportMode mode) { return mode == SupportMode::SIMULATION ? "simulation" : "hardware"; }

// Reads the spin boxes of the position cards, so it must run on the GUI thread. The channels keep
// the order of window.slots(), one entry for each slot, whether or not a load is connected.
Json snapshot(const MainWindow& window, SupportMode mode) {
  Json channels = Json::array();
  for (const auto& slot : window.slots()) channels.push_back(channel(window, *slot));
  Json document = Json::object();
  document["status"] = "running";
  document["captured_at"] = support::utc_now();
  document["platform"] = platform::identifier();
  document["mode"] = text(mode);
  document["pid"] = QCoreApplication::applicationPid();
  document["channels"] = std::move(channels);
  // The same test as in text(): false only in simulation.
  document["confirm_required"] = mode != SupportMode::SIMULATION;
  document["remote_pending"] = window.remote_pending();
  document["sync"] = sync_state(window);
  return document;
}

}  // namespace stand::gui
