#include "stand/gui/discharge_curve.h"

#include <fmt/format.h>

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "stand/gui/dialogs.h"

namespace stand::gui {
namespace {

constexpr double VOLTS_MARGIN = 0.05;  // V above the highest reading and below the cutoff
constexpr int LABEL_POINTS = 7;
const QColor CURVE_COLOR(0x1d, 0x4e, 0xd8);   // the cards' blue of a running discharge
const QColor CUTOFF_COLOR(0xb9, 0x1c, 0x1c);  // the cards' red
const QColor FRAME_COLOR(0xd1, 0xd5, 0xdb);
const QColor LABEL_COLOR(0x6b, 0x72, 0x80);

}  // namespace

DischargeCurve::DischargeCurve() {
  setMinimumSize(LEAST_HEIGHT, LEAST_HEIGHT);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void DischargeCurve::begin(double cutoff_v, double expected_ah) {
  _points.clear();
  _cutoff_v = cutoff_v;
  _expected_ah = expected_ah;
  update();
}

void DischargeCurve::add(double ah, double volts) {
  if (!_points.empty() && ah <= _points.back().x()) return;
  _points.emplace_back(ah, volts);
  if (_points.size() > static_cast<std::size_t>(MAX_POINTS)) _thin_out();
  update();
}

// Every second point goes; the first and the newest stay, so the curve still spans the discharge.
void DischargeCurve::_thin_out() {
  std::vector<QPointF> kept;
  kept.reserve(_points.size() / 2 + 1);
  for (std::size_t i = 0; i < _points.size(); i += 2) kept.push_back(_points[i]);
  if (kept.back() != _points.back()) kept.push_back(_points.back());
  _points = std::move(kept);
}

void DischargeCurve::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(FRAME_COLOR);
  painter.drawRect(area);

  double top_v = _cutoff_v;
  double bottom_v = _cutoff_v;
  double right_ah = _expected_ah;
  for (const QPointF& point : _points) {
    top_v = std::max(top_v, point.y());
    bottom_v = std::min(bottom_v, point.y());
    right_ah = std::max(right_ah, point.x());
  }
  top_v += VOLTS_MARGIN;
  bottom_v -= VOLTS_MARGIN;
  if (!(right_ah > 0.0)) return;
  const auto at = [&](double ah, double volts) {
    return QPointF(area.left() + area.width() * ah / right_ah,
                   area.top() + area.height() * (top_v - volts) / (top_v - bottom_v));
  };

  QFont small = font();
  small.setPointSize(LABEL_POINTS);
  painter.setFont(small);
  painter.setPen(LABEL_COLOR);
  // In the corners the falling curve leaves free: the highest voltage and the width of the frame
  // in Ah at the top right, the cutoff at the bottom left.
  const QRectF labels = area.adjusted(3, 1, -3, -1);
  painter.drawText(labels, Qt::AlignRight | Qt::AlignTop,
                   qtext(fmt::format("{:.2f} В\n{:.3g} Аг", top_v - VOLTS_MARGIN, right_ah)));
  painter.drawText(labels, Qt::AlignLeft | Qt::AlignBottom, qtext(fmt::format("{:.2f} В", _cutoff_v)));

  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(CUTOFF_COLOR, 1, Qt::DashLine));
  painter.drawLine(at(0.0, _cutoff_v), at(right_ah, _cutoff_v));
  if (_points.size() < 2) return;
  QPainterPath path(at(_points.front().x(), _points.front().y()));
  for (const QPointF& point : _points) path.lineTo(at(point.x(), point.y()));
  painter.setPen(QPen(CURVE_COLOR, 1.5));
  painter.drawPath(path);
}

}  // namespace stand::gui
