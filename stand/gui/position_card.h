#pragma once

// One card per position: which load stands there, the live readout, the progress of a
// discharge, the three set-points of the next one and the position's Start and Stop. The card
// only reads what the worker and the session publish and commands the worker through its queue;
// it talks to the load itself only when the window runs without workers.

#include <QGroupBox>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "stand/discharge/workers.h"

class QDoubleSpinBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace stand::gui {

class MainWindow;

inline const std::map<State, std::string_view> STATE_WORDS = {
    {State::IDLE, "очікує"},      {State::RUNNING, "розряд"}, {State::DONE, "завершено"},
    {State::STOPPED, "зупинено"}, {State::FAILED, "помилка"},
};
inline const std::map<State, std::string_view> STATE_COLORS = {
    {State::IDLE, "#6b7280"},     // grey
    {State::RUNNING, "#1d4ed8"},  // blue
    {State::DONE, "#15803d"},     // green
    {State::STOPPED, "#b45309"},  // amber
    {State::FAILED, "#b91c1c"},   // red
};

class PositionCard : public QGroupBox {
 public:
  PositionCard(std::shared_ptr<Slot> slot, MainWindow& window);

  // Whether this position may be started now.
  bool can_start() const;
  // Starts a discharge with the shown set-points; the refusal's text, or empty on success.
  // Quiet: no dialog, only the text (for the stand-wide start).
  std::string on_start(bool quiet = false);
  // Asks the position to stop, also when it is idle; `reason` says who asked, for the stored run.
  void on_stop(std::string_view reason = STOPPED_BY_OPERATOR);
  // Brings every widget up to date from what the slot publishes.
  void refresh();

  const std::shared_ptr<Slot>& slot() const { return _slot; }

  // Owned by the card through Qt's parenthood; other parts of the program use them directly.
  QLabel* serial;
  QLabel* readout;
  QLabel* extra;
  // The capacity so far against the expected one, in thousandths; shown only with a session.
  QProgressBar* progress;
  QDoubleSpinBox* current;
  QDoubleSpinBox* cutoff;
  QDoubleSpinBox* expected;
  QPushButton* start_button;
  QPushButton* stop_button;
  QLabel* status;

 private:
  // What the rules of the card derive from the slot, read once per use.
  struct Situation {
    std::shared_ptr<DischargeSession> session;
    State state = State::IDLE;
    bool running = false;
    bool busy = false;
    bool ready = true;
    bool off = true;
    bool pending = false;

    bool startable(bool has_device) const { return has_device && ready && off && !running && !busy && !pending; }
  };

  Situation _situation() const;
  void _build();
  std::string _refuse(bool quiet, std::string_view title, std::string_view text);
  void _show_readout(const Situation& now);
  void _show_status(const Situation& now);

  const std::shared_ptr<Slot> _slot;
  MainWindow& _window;
};

}  // namespace stand::gui
