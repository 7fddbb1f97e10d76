#pragma once

// One card per position: which load stands there, the live readout, the progress of a
// discharge, the cell on the load, the three set-points of the next discharge and the position's
// Start and Stop; at the end of a discharge to the cutoff, the grade the cell was sorted into. The card
// shows what the runtime tells of its position and forwards every click and every typed
// set-point to the window's actions; which buttons and boxes it enables follows the runtime's
// rules, never the other way round.

#include <QGroupBox>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "stand/discharge/runtime.h"
#include "stand/gui/number_box.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace stand::gui {

class DischargeCurve;
class MainWindow;

inline const std::map<State, std::string_view> STATE_WORDS = {
    {State::IDLE, "очікує"},      {State::RUNNING, "розряд"}, {State::DONE, "завершено"},
    {State::STOPPED, "зупинено"}, {State::FAILED, "помилка"},
};
// A grade's colour by its place in the configuration's list, so that the boxes can be told
// apart from across the room; the reject box has its own. Twelve, each at least 29 apart in
// CIELAB from every other and from the reject box's red.
inline constexpr std::string_view GRADE_COLORS[] = {"#15803d", "#1d4ed8", "#7c3aed", "#b45309", "#0e7490", "#be185d",
                                                    "#65a30d", "#a21caf", "#1e3a8a", "#57534e", "#0d9488", "#111827"};
inline constexpr std::string_view REJECT_GRADE_COLOR = "#b91c1c";

inline const std::map<State, std::string_view> STATE_COLORS = {
    {State::IDLE, "#6b7280"},     // grey
    {State::RUNNING, "#1d4ed8"},  // blue
    {State::DONE, "#15803d"},     // green
    {State::STOPPED, "#b45309"},  // amber
    {State::FAILED, "#b91c1c"},   // red
};

class PositionCard : public QGroupBox {
 public:
  PositionCard(int number, MainWindow& window);

  // Whether this position may be started now.
  bool can_start() const;
  // The Start button: a discharge with the position's set-points; the refusal's text, or empty
  // on success. Quiet: no dialog, only the text.
  std::string on_start(bool quiet = false);
  // The Stop button, also when the position is idle; `reason` says who asked, for the stored run.
  void on_stop(std::string_view reason = STOPPED_BY_OPERATOR);
  // Brings every widget up to date from what the runtime tells of the position.
  void refresh();

  int number() const { return _number; }
  // The least height of the card whatever it shows: the grid gives every card one height, at
  // least this, and the card's readout and curve take what it gives beyond.
  int least_height() const;

  // Owned by the card through Qt's parenthood; other parts of the program use them directly.
  // The load, or why there is none, in the title's line.
  QLabel* serial;
  QLabel* readout;
  QLabel* extra;
  // "опір 35.2 мОм · 95 %" of the latest discharge as far as known: the resistance, then the
  // capacity against the expected one (the state of health) once it is over.
  QLabel* lab;
  // The grade of the latest discharge, large, while it stays the latest and reached its cutoff.
  QLabel* grade;
  // The capacity so far against the expected one, in thousandths; shown only with a session.
  QProgressBar* progress;
  // The voltage against the capacity of the latest discharge; shown only with a session.
  DischargeCurve* curve;
  // The cell on the load, typed or scanned; Enter or Tab, which a scanner sends after each code,
  // moves on to the next position's, with its text selected, so that the next code replaces it.
  QLineEdit* cell;
  // The last result of the cell entered, when it was tested before; or that another position
  // holds the same cell.
  QLabel* cell_hint;
  // What is wrong with the position's load, large, with what to do: a lost link, a load that
  // could not be opened. Empty while nothing is.
  QLabel* alarm;
  // One place of the card for the curve, the cell's hint or the alarm, whichever matters most.
  QStackedWidget* panel;
  // Out of the scanner's way: reached by a click, or by ↓ from the cell and Tab from one to the next.
  NumberBox* current;
  NumberBox* cutoff;
  NumberBox* expected;
  QPushButton* start_button;
  QPushButton* stop_button;
  QLabel* status;

 protected:
  // The keys of the cell box and the set-point boxes.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _build();
  QWidget* _build_panel();
  // The readout as large as the card's width and spare height allow, the grade in what is left.
  void _fit_readout();
  void _place_readout();
  void _fit_grade();
  // Where the style draws the title "Позиція N".
  QRect _title_line() const;
  void _place_serial();
  void _show_load(const PositionView& now);
  void _show_panel();
  // The last result of the position from before the program began, until its first start.
  void _show_earlier(const PositionView& now);
  // Every text the operator gives `box` goes to the runtime at once.
  void _forward(NumberBox* box, Action action);
  void _take_cell();
  // A code ended with Enter or Tab: the next position's cell box, or this one's selected again at
  // the last position.
  void _after_code();
  void _show_cell(const PositionView& now);
  void _show_setpoints(const PositionView& now);
  void _show_lab(const PositionView& now, const Progress& counters);
  void _show_grade(const PositionView& now);
  void _show_readout(const PositionView& now);
  void _follow_curve(const PositionView& now, const Progress& counters);
  void _show_status(const PositionView& now);

  const int _number;
  MainWindow& _window;
  std::weak_ptr<DischargeSession> _curve_of;      // the session whose points the curve holds
  std::optional<std::int64_t> _earlier_curve_of;  // the earlier run whose points the curve holds
  std::string _earlier_of;                        // the cell whose earlier runs `_earlier` tells
  std::string _earlier;                           // "раніше: …", or empty for a cell never tested
  bool _alarmed = false;                          // the frame is red
  int _least_readout_height = 0;                  // px, at READOUT_POINTS
  QWidget* _readout_area;
  QWidget* _curve_page;
  QWidget* _hint_page;
  QWidget* _blank_page;
};

}  // namespace stand::gui
