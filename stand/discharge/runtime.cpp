/*
 * Turns the operator's actions into commands for the channel workers, and what the workers and
 * sessions publish into views, refusals and the support document. Reads go through `_view`, which
 * takes one position's published values and derives its situation; the action rules then test that
 * situation. Set-points, cells and rejected typing live in vectors indexed like the slots, and a
 * start passes them through a plan into a new session. Closing runs in two stages: `begin_close`
 * asks for stops while `close_state` is polled, then `close` ends the workers.
 */
#include "stand/discharge/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "stand/util/logging.h"
#include "stand/util/platform.h"
#include "stand/util/text.h"

namespace stand {
namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> log() { return logging::get("runtime"); }

constexpr std::chrono::milliseconds MIN_POLL_INTERVAL{5};  // a worker never spins, however fast its load

constexpr std::string_view NO_LOAD_TITLE = "Немає приладу";
constexpr std::string_view NO_LOAD_TEXT = "На цій позиції прилад не знайдено";
constexpr std::string_view NO_OPERATOR_TITLE = "Немає оператора";
constexpr std::string_view NO_OPERATOR_TEXT = "Спершу вкажіть, хто працює";
constexpr std::string_view NOT_ACCEPTED_TITLE = "Прилад не прийняв команду";
constexpr std::string_view MISTYPED_TITLE = "Неправильна уставка";
constexpr std::string_view SAME_CELL_TITLE = "Один елемент на двох позиціях";
// The order decides which box is reported when several hold no value: `_mistyped_refusal` returns
// at the first match, so current comes before cutoff and cutoff before expected capacity.
constexpr Action SETPOINT_ACTIONS[] = {Action::SET_CURRENT, Action::SET_CUTOFF, Action::SET_EXPECTED};

// The order of the tests is the rule. A busy worker gives STARTING even if its session already
// says RUNNING, and a missing OFF hides a pending save. Reads the fields of `now`, so they must be
// filled before the call.
Situation situation_of(bool has_load, const PositionView& now) {
  if (!has_load) return Situation::NO_LOAD;
  if (now.busy) return Situation::STARTING;
  if (now.state == State::RUNNING) return Situation::RUNNING;
  if (!now.ready) return Situation::NOT_READY;
  if (!now.off_confirmed) return Situation::OFF_UNCONFIRMED;
  if (now.pending_save) return Situation::SAVE_PENDING;
  return now.session ? Situation::FINISHED : Situation::IDLE;
}

// Returns a reference so that callers can write through it. Whatever is not current or cutoff
// lands on the expected capacity, so a start or stop must be turned away first, as `set` and
// `enter` do through `limits_of`.
double& setpoint_of(Setpoints& setpoints, Action action) {
  if (action == Action::SET_CURRENT) return setpoints.current_a;
  if (action == Action::SET_CUTOFF) return setpoints.cutoff_v;
  return setpoints.expected_ah;
}

// The stored figures pass through the same limits as `set` applies, so a hand-edited configuration
// cannot put a set-point out of range before the operator touches it.
Setpoints fitted(const Position& position) {
  return {.current_a = CURRENT_LIMITS.fitted(position.current_a),
          .cutoff_v = CUTOFF_LIMITS.fitted(position.cutoff_v),
          .expected_ah = EXPECTED_LIMITS.fitted(position.expected_ah)};
}

// A speeded-up load is polled as often in its own time as a real one: three readings at the
// cutoff then end its run at the cutoff, not minutes of the cell's life below it.
ChannelWorker::Interval poll_interval_of(const Config& config, const Device& device) {
  // With a 1 s poll, a time scale of 60 gives about 16.7 ms. A scale of 1000 gives 1 ms, which the
  // line below raises to 5 ms. The division is done in floating-point seconds, so the fraction is
  // lost only in the final cast.
  const auto in_load_time = std::chrono::duration_cast<ChannelWorker::Interval>(
      std::chrono::duration<double>(config.poll_interval()) / device.time_scale());
  return std::max<ChannelWorker::Interval>(in_load_time, MIN_POLL_INTERVAL);
}

// Halves go away from zero, as `std::round` does: 1.237 to two decimals becomes 123.7, then 124,
// then 1.24.
double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace

std::string_view text(Situation situation) {
  switch (situation) {
    case Situation::NO_LOAD: return "no-load";
    case Situation::STARTING: return "starting";
    case Situation::RUNNING: return "running";
    case Situation::NOT_READY: return "not-ready";
    case Situation::OFF_UNCONFIRMED: return "off-unconfirmed";
    case Situation::SAVE_PENDING: return "save-pending";
    case Situation::IDLE: return "idle";
    case Situation::FINISHED: return "finished";
  }
  // Reached only by a value outside the enumeration. With no default case above, a compiler can
  // warn when a new situation has no text.
  return "no-load";
}

std::string_view text(SupportMode mode) { return mode == SupportMode::SIMULATION ? "simulation" : "hardware"; }

std::string_view text(Action action) {
  switch (action) {
    case Action::START: return "start";
    case Action::STOP: return "stop";
    case Action::SET_CURRENT: return "current";
    case Action::SET_CUTOFF: return "cutoff";
    case Action::SET_EXPECTED: return "expected";
  }
  return "stop";
}

// Null doubles as the test for whether an action carries a value: `set` and `enter` throw on it.
// The other results point at shared constants, so nobody owns or frees them.
const SetpointLimits* limits_of(Action action) {
  switch (action) {
    case Action::SET_CURRENT: return &CURRENT_LIMITS;
    case Action::SET_CUTOFF: return &CUTOFF_LIMITS;
    case Action::SET_EXPECTED: return &EXPECTED_LIMITS;
    case Action::START:
    case Action::STOP: break;
  }
  return nullptr;
}

// A load that may still be on, or a start that may still switch it on, can always be stopped.
bool PositionView::can_stop() const { return has_load && (busy || state == State::RUNNING || !off_confirmed); }

// An empty clock in the options is replaced by the monotonic one, since the workers and the close
// protocol both call it. The configuration, storage and clock are in place before the body runs,
// which reads earlier runs and builds workers from them.
StandRuntime::StandRuntime(std::shared_ptr<Config> config, std::shared_ptr<Storage> storage,
                           std::vector<std::shared_ptr<Slot>> slots, std::vector<std::shared_ptr<Syncer>> syncers,
                           RuntimeOptions options)
    : _config(std::move(config)),
      _storage(std::move(storage)),
      _slots(std::move(slots)),
      _clock(options.clock ? std::move(options.clock) : monotonic_clock()),
      _close_wait(options.close_wait),
      _before_start(std::move(options.before_start)) {
  if (!syncers.empty()) _sync_worker = std::make_shared<SyncWorker>(std::move(syncers), options.sync_interval);
  for (const auto& slot : _slots) {
    // Four vectors gain an entry for each slot, with or without a load, so one index serves them
    // and `_slots` alike. The skip for a missing device must stay below these lines or the indexes
    // would drift apart.
    _setpoints.push_back(fitted(*slot->position));
    _cells.emplace_back();
    _mistyped.emplace_back();
    _earlier.push_back(_earlier_run(slot->position->number));
    if (!slot->device) continue;
    // `_workers` has entries only for positions with a load, so a slot index must not be used on
    // it.
    _workers.push_back(std::make_unique<ChannelWorker>(slot, _storage, poll_interval_of(*_config, *slot->device),
                                                       _clock, options.pause));
    // The slot borrows a plain pointer. It stays valid while the vector grows because the worker
    // itself sits behind a `unique_ptr`.
    slot->worker = _workers.back().get();
  }
}

StandRuntime::~StandRuntime() {
  close();
  // The slots are shared and may outlive the runtime, so the borrowed pointers are cleared before
  // the workers are destroyed. This has to follow `close`, which still reaches the workers through
  // the slots.
  for (const auto& slot : _slots) slot->worker = nullptr;
}

bool StandRuntime::simulated() const {
  // The emptiness test matters because `all_of` is true for an empty range: a stand without
  // positions counts as hardware.
  return !_slots.empty() && std::all_of(_slots.begin(), _slots.end(),
                                        [](const auto& slot) { return slot->device && slot->device->simulated(); });
}

// ---- what the positions do ------------------------------------------------------------------

// Only a few runs back: one that a recovery is still to close, or another stand's in a shared
// database, is rarely more than a few.
std::shared_ptr<const Run> StandRuntime::_earlier_run(int number) const {
  constexpr std::int64_t LOOK_BACK = 20;
  if (!_storage) return nullptr;
  const std::string stand = _config->stand.empty() ? "1" : _config->stand;  // as a start names it
  try {
    // The limit applies before the stand is compared, so if the runs returned all belong to other
    // stands or are unfinished, the result is null even when an older match exists.
    for (Run& run : _storage->find_runs(RunFilter{.position = number, .limit = LOOK_BACK})) {
      if (run.stand == stand && run.finished_at) return std::make_shared<const Run>(std::move(run));
    }
  } catch (const std::exception& e) {
    // A database that cannot be read costs only the earlier result: the error is logged and the
    // constructor carries on.
    log()->warn("позиція {}: попередній результат не прочитано: {}", number, e.what());
  }
  return nullptr;
}

PositionView StandRuntime::_shown(std::size_t index) const {
  PositionView now = _view(*_slots[index]);
  if (!now.session) now.earlier = _earlier[index];
  return now;
}

// The session pointer is taken from the slot once, so the state and the pending save describe the
// same session even if the slot gets another meanwhile. The situation comes last because it is
// derived from the fields above it.
PositionView StandRuntime::_view(const Slot& slot) const {
  PositionView now;
  now.number = slot.position->number;
  now.has_load = slot.device != nullptr;
  if (slot.device) now.serial = slot.device->serial();
  now.unopened = slot.unopened;
  now.session = slot.session.get();
  now.state = now.session ? now.session->state() : State::IDLE;
  now.pending_save = now.session && now.session->pending_save();
  if (const ChannelWorker* worker = slot.worker) {
    // The busy flag first: a worker ending a start clears it only after publishing its OFF state.
    now.busy = worker->busy();
    now.ready = worker->ready();
    now.off_confirmed = worker->off_confirmed();
    now.message = worker->message();
    now.last = worker->last();
    now.link_lost = worker->link_lost();
  } else {
    now.off_confirmed = true;  // no load, so nothing to switch off
  }
  now.situation = situation_of(now.has_load, now);
  return now;
}

// An unknown number gives an empty result here, where `_index` throws. `refusal` relies on that to
// answer for a position the stand does not have.
std::optional<PositionView> StandRuntime::view(int number) const {
  for (std::size_t index = 0; index < _slots.size(); ++index) {
    if (_slots[index]->position->number == number) return _shown(index);
  }
  return std::nullopt;
}

std::vector<PositionView> StandRuntime::views() const {
  std::vector<PositionView> all;
  for (std::size_t index = 0; index < _slots.size(); ++index) all.push_back(_shown(index));
  return all;
}

// Counts by session state alone, so a start still under way is not included until its session
// reports RUNNING.
int StandRuntime::running_count() const {
  return static_cast<int>(std::count_if(_slots.begin(), _slots.end(), [](const auto& slot) {
    const auto session = slot->session.get();
    return session && session->state() == State::RUNNING;
  }));
}

std::vector<int> StandRuntime::startable() const {
  std::vector<int> numbers;
  for (const PositionView& position : views()) {
    if (position.can_start()) numbers.push_back(position.number);
  }
  return numbers;
}

// Position numbers are looked up, not computed, so they need not be consecutive or begin at 1. An
// unknown number throws `std::out_of_range`, which the methods that call this pass on to their
// caller.
std::size_t StandRuntime::_index(int number) const {
  const auto found = std::find_if(_slots.begin(), _slots.end(),
                                  [number](const auto& slot) { return slot->position->number == number; });
  if (found == _slots.end()) throw std::out_of_range(fmt::format("на стенді немає позиції {}", number));
  return static_cast<std::size_t>(found - _slots.begin());
}

// ---- the operator's actions -----------------------------------------------------------------

std::optional<std::string_view> StandRuntime::refusal(Action action, int number) const {
  const auto position = view(number);
  // Checked before the action, so a close question or a running close refuses stops as well.
  // `begin_close` is not held up by this, since it calls the workers directly.
  if (!position || closing()) return STAND_UNAVAILABLE;
  switch (action) {
    case Action::START: return position->can_start() ? std::nullopt : std::optional(NOT_POSSIBLE_NOW);
    case Action::STOP: return position->can_stop() ? std::nullopt : std::optional(NOT_POSSIBLE_NOW);
    case Action::SET_CURRENT:
    case Action::SET_CUTOFF:
    case Action::SET_EXPECTED: return position->can_edit() ? std::nullopt : std::optional(SETTINGS_LOCKED);
  }
  return NOT_POSSIBLE_NOW;
}

Setpoints StandRuntime::setpoints(int number) const { return _setpoints.at(_index(number)); }

std::optional<std::string_view> StandRuntime::set(int number, Action action, double value) {
  const SetpointLimits* limits = limits_of(action);
  if (!limits) throw std::invalid_argument(fmt::format("дія \"{}\" не задає уставку", text(action)));
  const std::size_t index = _index(number);
  if (!_view(*_slots[index]).can_edit()) return SETTINGS_LOCKED;
  // A value outside the range is pulled to what the limits allow, not refused; `enter` treats
  // typed text differently and keeps the old set-point.
  setpoint_of(_setpoints[index], action) = limits->fitted(value);
  _mistyped[index].erase(action);
  return std::nullopt;
}

std::optional<std::string_view> StandRuntime::enter(int number, Action action, std::string_view typed) {
  const SetpointLimits* limits = limits_of(action);
  if (!limits) throw std::invalid_argument(fmt::format("дія \"{}\" не задає уставку", text(action)));
  const std::size_t index = _index(number);
  if (!_view(*_slots[index]).can_edit()) return SETTINGS_LOCKED;
  if (const std::optional<double> value = limits->read(typed)) {
    setpoint_of(_setpoints[index], action) = *value;
    _mistyped[index].erase(action);
  } else {
    // The rejected text is kept so that the messages can quote it. Blank input is stored as an
    // empty string, and the entry's presence is what blocks a start. If the range is 0.1 to 20,
    // typing 25 leaves the set-point alone and blocks starts until a valid number erases the
    // entry.
    _mistyped[index][action] = strings::trimmed(typed);
  }
  return std::nullopt;
}

std::string StandRuntime::setpoint_problem(int number, Action action) const {
  const std::map<Action, std::string>& typed = _mistyped.at(_index(number));
  const auto found = typed.find(action);
  // `limits_of` cannot be null here, because only actions that passed its check in `enter` are
  // ever stored as keys. A start or stop finds no entry and gives an empty string.
  return found == typed.end() ? "" : limits_of(action)->problem(found->second);
}

std::optional<Refusal> StandRuntime::_mistyped_refusal(std::size_t index) const {
  const std::map<Action, std::string>& typed = _mistyped[index];
  for (const Action action : SETPOINT_ACTIONS) {
    const auto found = typed.find(action);
    if (found == typed.end()) continue;
    const SetpointLimits& limits = *limits_of(action);
    const std::string content = found->second.empty() ? "порожнє" : fmt::format("містить «{}»", found->second);
    return Refusal{std::string(MISTYPED_TITLE),
                   fmt::format("поле «{}» {}, а потрібно: {}", limits.name, content, limits.problem(found->second))};
  }
  return std::nullopt;
}

const std::string& StandRuntime::cell(int number) const { return _cells.at(_index(number)); }

std::optional<std::string_view> StandRuntime::set_cell(int number, std::string_view typed) {
  const std::size_t index = _index(number);
  if (!_view(*_slots[index]).can_edit()) return SETTINGS_LOCKED;
  _cells[index] = cell_id(typed);
  return std::nullopt;
}

const std::string& StandRuntime::_held_cell(std::size_t index) const {
  const Slot& slot = *_slots[index];
  const auto session = slot.session.get();
  // A running or starting discharge holds the cell in its plan, since `start` has emptied the
  // entry for the next one. Once the run ends, its cell is no longer held and may be set on
  // another position.
  return session && !_view(slot).can_edit() ? session->plan.cell : _cells[index];
}

std::optional<int> StandRuntime::_holder(const std::string& cell, std::size_t except) const {
  // Positions without a cell set would otherwise all match one another, and no two of them could
  // run together.
  if (cell.empty()) return std::nullopt;
  for (std::size_t other = 0; other < _slots.size(); ++other) {
    if (other != except && _held_cell(other) == cell) return _slots[other]->position->number;
  }
  return std::nullopt;
}

std::optional<int> StandRuntime::cell_elsewhere(int number) const {
  const std::size_t index = _index(number);
  return _holder(_held_cell(index), index);
}

Plan StandRuntime::plan(int number, std::string operator_, std::string stand) const {
  const std::size_t index = _index(number);
  const Setpoints& next = _setpoints.at(index);
  const Slot& slot = *_slots[index];
  return {.operator_ = std::move(operator_),
          .stand = std::move(stand),
          .position = number,
          .current_a = next.current_a,
          .cutoff_v = next.cutoff_v,
          .expected_ah = next.expected_ah,
          .cell = _cells.at(index),
          .grading = _config->grading,
          .calibration = _config->calibration.channel(slot.device ? slot.device->serial() : "", number),
          .min_start_volts = _config->min_start_volts};
}

// The checks run from the position's equipment to the operator, the boxes and the cell, and the
// first failure is the one shown. Set-points and the cell are changed only after the worker has
// taken the session, so a refused start leaves them for another try.
std::optional<Refusal> StandRuntime::start(int number, const Plan& plan) {
  const std::size_t index = _index(number);
  const Slot& slot = *_slots[index];
  if (!slot.device || !slot.worker) return Refusal{std::string(NO_LOAD_TITLE), std::string(NO_LOAD_TEXT)};
  if (plan.operator_.empty()) return Refusal{std::string(NO_OPERATOR_TITLE), std::string(NO_OPERATOR_TEXT)};
  if (std::optional<Refusal> mistyped = _mistyped_refusal(index)) return mistyped;
  // Tests the plan's cell, not the one stored for the position, because the caller may pass a plan
  // that differs from it.
  if (const std::optional<int> other = _holder(plan.cell, index)) {
    return Refusal{std::string(SAME_CELL_TITLE), fmt::format("елемент {} уже на позиції {}", plan.cell, *other)};
  }
  try {
    plan.validate();
    // The hook is skipped when the position could not start anyway, so the demonstration does not
    // swap a cell for nothing. The refusal is not returned here: the hand-over below goes ahead,
    // and an exception from it, from the hook or from `validate` becomes the operator's message.
    if (_before_start && !refusal(Action::START, number)) _before_start(plan);
    slot.worker->start(std::make_shared<DischargeSession>(slot.device, plan, _storage, finish_handler()));
  } catch (const std::exception& e) {
    return Refusal{std::string(NOT_ACCEPTED_TITLE), e.what()};
  }
  // Taken from the plan, so what is kept is what the run was started with, even if the position's
  // set-points differed.
  _keep_setpoints(index, {.current_a = plan.current_a, .cutoff_v = plan.cutoff_v, .expected_ah = plan.expected_ah});
  _cells[index].clear();
  return std::nullopt;
}

// Writes two places: the runtime's copy, which the next plan reads, and the configuration's
// position record. Nothing is saved to disk here.
void StandRuntime::_keep_setpoints(std::size_t index, const Setpoints& next) {
  _setpoints[index] = next;
  Position& position = *_slots[index]->position;
  position.current_a = next.current_a;
  position.cutoff_v = next.cutoff_v;
  position.expected_ah = next.expected_ah;
}

void StandRuntime::stop(int number, std::string_view who) {
  // A position without a load has no worker and is passed over silently, while an unknown number
  // throws.
  if (ChannelWorker* worker = _slots[_index(number)]->worker) worker->stop(who);
}

void StandRuntime::stop_all(std::string_view who) {
  for (const auto& slot : _slots) {
    if (slot->worker) slot->worker->stop(who);
  }
}

StandRuntime::Copied StandRuntime::copy_settings() {
  Copied copied;
  if (_slots.empty()) return copied;
  copied.refusal = _mistyped_refusal(0);
  if (copied.refusal) {
    copied.refusal->text = fmt::format("позиція {}: {}", _slots.front()->position->number, copied.refusal->text);
    return copied;
  }
  const Setpoints source = _setpoints.front();
  for (std::size_t i = 1; i < _slots.size(); ++i) {
    // A position without a load can be edited, so it receives the set-points too. Only a starting
    // or running one is skipped.
    if (!_view(*_slots[i]).can_edit()) {
      copied.skipped.push_back(_slots[i]->position->number);
      continue;
    }
    _keep_setpoints(i, source);
    // The copied values replace whatever was typed there. Without this, old rejected text would go
    // on blocking starts although the set-points are now valid.
    _mistyped[i].clear();
  }
  return copied;
}

DischargeSession::FinishHandler StandRuntime::finish_handler() const {
  return [sync_worker = _sync_worker](DischargeSession& session) {
    log()->info("позиція {}: {}", session.plan.position, session.message());
    if (sync_worker) sync_worker->request();
  };
}

// ---- the close protocol ---------------------------------------------------------------------

void StandRuntime::begin_close() {
  // A load already confirmed off with nothing under way needs no stop: its worker's last OFF on
  // the way out still reaches it, and a stop now would only make the close wait for its answer.
  for (const auto& slot : _slots) {
    const PositionView now = _view(*slot);
    if (slot->worker && !(now.off_confirmed && !now.busy)) slot->worker->stop(STOPPED_AT_CLOSE);
  }
  // From here `closing` is true and `refusal` turns every action away. Calling this again restarts
  // the wait.
  _closing_since = _clock();
}

CloseState StandRuntime::close_state() const {
  if (!_closing_since) return CloseState::OPEN;
  // Tested before the time limit, so a late OFF or save still turns MANUAL_CHECK into SAFE. The
  // state is worked out afresh on each call. At exactly 5 s the answer is still WAITING, because
  // the comparison is strict.
  if (all_off_and_saved()) return CloseState::SAFE;
  return _clock() - *_closing_since > MANUAL_CHECK_AFTER ? CloseState::MANUAL_CHECK : CloseState::WAITING;
}

bool StandRuntime::all_off_and_saved() const { return unsettled().empty(); }

StandRuntime::Unsettled StandRuntime::unsettled() const {
  Unsettled found;
  for (const auto& slot : _slots) {
    const PositionView now = _view(*slot);
    // A position without a load counts as off, as `_view` sets it, so it never holds up a close.
    // One position may appear in both lists.
    if (!now.off_confirmed || now.busy) found.not_off.push_back(now.number);
    if (now.pending_save) found.not_saved.push_back(now.number);
  }
  return found;
}

void StandRuntime::close() {
  for (const auto& worker : _workers) worker->begin_close();
  // One deadline for the whole loop: with three workers and a wait of 6 s, the loop is bounded by
  // about 6 s, not 18. It uses the real steady clock, so a substituted runtime clock does not
  // change the wait.
  const auto deadline = std::chrono::steady_clock::now() + _close_wait;
  for (const auto& slot : _slots) {
    // A worker that misses the deadline is logged and the loop moves on, so one stuck load does
    // not keep the others from being closed.
    if (slot->worker && !slot->worker->wait_closed(deadline)) {
      log()->warn("позиція {}: потік приладу не завершився вчасно", slot->position->number);
    }
  }
  // Last; a flush under way is left to end by itself.
  if (_sync_worker) _sync_worker->close();
}

// ---- the support record ---------------------------------------------------------------------

namespace {

Json result_state(const SyncResult& last) {
  Json result = Json::object();
  result["sent"] = last.sent;
  result["left"] = last.left;
  result["error"] = last.error;
  return result;
}

// The upload queues: without a sync worker (no destination) the document says so. "last_result"
// is the first destination's, as before there were two; "destinations" has each one's own.
Json sync_state(const SyncWorker* worker) {
  if (!worker) return {{"configured", false}, {"busy", false}, {"last_result", nullptr}};
  Json destinations = Json::object();
  for (const auto& [name, destination] : {std::pair{"sheet", Destination::SHEET}, {"lab", Destination::LAB}}) {
    const auto report = worker->report(destination);
    // A destination without a report is left out, not written as null, so a reader of the document
    // must test for its key.
    if (!report) continue;
    Json state = Json::object();
    state["busy"] = worker->busy(destination);
    state["last_result"] = result_state(report->result);
    state["set_aside"] = report->result.set_aside_notice;
    destinations[name] = std::move(state);
  }
  Json state = Json::object();
  state["configured"] = true;
  state["busy"] = worker->busy();
  state["last_result"] = result_state(worker->result());
  state["destinations"] = std::move(destinations);
  return state;
}

}  // namespace

Json StandRuntime::_channel(std::size_t index) const {
  // Stands for "does not apply" where there is no load, session or reading. The values beside it
  // are wrapped in `Json` because both branches of a conditional need one type.
  const Json null;
  const Slot& slot = *_slots[index];
  const ChannelWorker* worker = slot.worker;  // absent exactly where no load was found
  const PositionView now = _view(slot);
  // A borrowed pointer, kept alive by `now.session` until the method returns. It may be null, but
  // not while the state is RUNNING, since that state is read from the session itself.
  const DischargeSession* session = now.session.get();
  // What the operator sees: the plan of a running discharge, otherwise the next start's.
  const Setpoints shown = now.state == State::RUNNING
                              ? Setpoints{session->plan.current_a, session->plan.cutoff_v, session->plan.expected_ah}
                              : _setpoints[index];
  const double age = worker ? std::chrono::duration<double>(_clock() - worker->heartbeat()).count() : 0.0;

  Json channel = Json::object();
  channel["position"] = now.number;
  // Without a load, the serial from the position's configuration is shown, so support can see
  // which load was expected.
  channel["serial"] = now.has_load ? now.serial : slot.position->serial;
  channel["connected"] = now.has_load;
  channel["worker_alive"] = worker ? Json(worker->alive()) : null;
  // The worker updates its heartbeat on its own thread, possibly after the clock was read for
  // `age`. The small negative difference is then shown as 0.
  channel["worker_age_seconds"] = worker ? Json(rounded(std::max(0.0, age), 2)) : null;
  channel["ready"] = worker ? Json(now.ready) : null;
  channel["busy"] = now.busy;
  channel["state"] = text(now.state);
  // `_view` reports a missing load as confirmed off for the close protocol's sake; the document
  // writes null there, so it does not claim an OFF that no load gave.
  channel["off_confirmed"] = worker ? Json(now.off_confirmed) : null;
  channel["pending_save"] = now.pending_save;
  channel["message"] = now.message;
  channel["volts"] = now.last ? Json(now.last->volts) : null;
  channel["amps"] = now.last ? Json(now.last->amps) : null;
  channel["capacity_ah"] = session ? Json(session->progress().capacity_ah) : null;
  channel["elapsed_seconds"] = session ? Json(std::chrono::duration<double>(session->elapsed()).count()) : null;
  channel["current_set"] = rounded(shown.current_a, CURRENT_LIMITS.decimals);
  channel["cutoff_set"] = rounded(shown.cutoff_v, CUTOFF_LIMITS.decimals);
  channel["expected_ah"] = rounded(shown.expected_ah, EXPECTED_LIMITS.decimals);
  channel["cell"] = now.state == State::RUNNING ? session->plan.cell : _cells[index];
  return channel;
}

Json StandRuntime::snapshot() const {
  Json channels = Json::array();
  // Positions are read one after another while the workers go on publishing, so two channels in
  // one document may differ slightly in time.
  for (std::size_t i = 0; i < _slots.size(); ++i) channels.push_back(_channel(i));
  Json document = Json::object();
  document["status"] = "running";
  document["captured_at"] = wall_clock::utc_iso(std::chrono::system_clock::now());
  document["platform"] = platform::identifier();
  document["mode"] = text(mode());
  document["pid"] = platform::process_id();
  document["channels"] = std::move(channels);
  document["confirm_required"] = !simulated();
  document["remote_pending"] = _remote_pending;
  document["sync"] = sync_state(_sync_worker.get());
  return document;
}

}  // namespace stand
