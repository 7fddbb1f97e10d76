#pragma once

// A small live curve on a position's card: the cell's voltage against the charge drawn, from the
// readings the card shows anyway, framed by the discharge's cutoff and expected capacity. The
// points are bounded: once MAX_POINTS are kept, every second one goes, so that a discharge of
// any length keeps its whole shape.

#include <QPointF>
#include <QWidget>
#include <vector>

namespace stand::gui {

class DischargeCurve : public QWidget {
 public:
  static constexpr int MAX_POINTS = 240;   // about one a pixel of the widest card
  static constexpr int LEAST_HEIGHT = 24;  // px; it takes whatever height its card has to spare

  DischargeCurve();

  // Forgets the points of the discharge before.
  void begin(double cutoff_v, double expected_ah);
  // A reading that drew more charge than the last point is a new point; others change nothing.
  void add(double ah, double volts);

  // Capacity (Ah) as x, voltage (V) as y, in the order taken.
  const std::vector<QPointF>& points() const { return _points; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _thin_out();

  std::vector<QPointF> _points;
  double _cutoff_v = 0.0;
  double _expected_ah = 0.0;
};

}  // namespace stand::gui
