#pragma once

// The discharge curves of the history: voltage against capacity for several runs at once, one
// colour each, with each run's cutoff as a dashed line of its colour. Runs with fewer than two
// samples have no curve and are named in a short line above the chart instead.

#include <QByteArray>
#include <QWidget>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "stand/results/storage.h"

class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QValueAxis;

namespace stand::gui {

// One run and its samples in the order taken.
struct Curve {
  Run run;
  std::vector<StoredSample> samples;
};

class CurveChart : public QWidget {
 public:
  static constexpr std::size_t MIN_POINTS = 2;

  explicit CurveChart(QWidget* parent = nullptr);

  // Draws these curves in place of the ones shown; `left_out` selected runs had no room.
  void show_curves(const std::vector<Curve>& curves, std::size_t left_out = 0);
  // The curve of `run_id`, or null when it is not drawn.
  const QLineSeries* curve_of(std::int64_t run_id) const;
  bool empty() const { return _curves.empty(); }
  // What the curves drawn are, for an image that leaves the window: "Стенд 1 · 16.12.2026 ·
  // елементи: A-1, A-2" (the serial for a run without a cell id).
  std::string caption() const;
  // The chart as a PNG image with its caption as the title, drawn in it and kept as its text
  // "Title", so that a file found later still says what it shows.
  QByteArray png() const;

  // Owned through Qt's parenthood.
  QLabel* note;
  QChartView* view;
  QValueAxis* capacity_axis;
  QValueAxis* volts_axis;

 private:
  void _add_cutoff(double volts, double capacity_end, const QColor& color);
  void _fit_axes(const std::vector<Curve>& curves, double capacity_to);

  QChart* _chart;
  std::map<std::int64_t, QLineSeries*> _curves;  // by run id; owned by the chart
  std::vector<Run> _drawn;                       // the runs of _curves, in the order drawn
};

}  // namespace stand::gui
