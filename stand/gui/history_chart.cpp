/*
 * Turns a set of runs with their samples into one chart and, on request, into a captioned PNG.
 * Each call to show_curves rebuilds the content: it drops the old series, adds a solid line and a
 * dashed cutoff for every run with enough samples, writes the note above the chart and fits both
 * axes last. The axes themselves are made once in the constructor and only have new series
 * attached to them. The runs drawn are remembered, so the caption and the image describe what the
 * last show_curves drew, not everything that was passed to it.
 */
#include "stand/gui/history_chart.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <QBuffer>
#include <QChart>
#include <QChartView>
#include <QImage>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <array>

#include "stand/gui/dialogs.h"
#include "stand/util/clock.h"

namespace stand::gui {
namespace {

// Distinct on white and for the common colour blindnesses, in the order runs are given them.
constexpr std::array<const char*, 8> COLORS = {"#1d4ed8", "#d97706", "#15803d", "#b91c1c",
                                               "#7c3aed", "#0e7490", "#be185d", "#4b5563"};
constexpr double VOLTS_MARGIN = 0.1;       // V above and below the curves
constexpr double MIN_CAPACITY_SPAN = 0.1;  // Ah, so that a curve just begun still has an axis
constexpr int CURVE_WIDTH = 2;             // px
constexpr const char* NOTHING_SELECTED = "Виберіть тести у списку, щоб побачити криві розряду";

bool drawable(const Curve& curve) { return curve.samples.size() >= CurveChart::MIN_POINTS; }

// Where the capacity axis and the cutoff lines end: the largest capacity reached.
double capacity_end(const std::vector<Curve>& curves) {
  // The last sample stands for the largest capacity, which relies on samples in the order taken
  // with a capacity that does not fall. The drawable check also keeps back() off an empty list.
  // Runs ending at 0.04 and 2.6 Ah give 2.6; the first alone gives 0.1.
  double end = MIN_CAPACITY_SPAN;
  for (const auto& curve : curves) {
    if (drawable(curve)) end = std::max(end, curve.samples.back().values.ah);
  }
  return end;
}

// Each text once, in the order first met.
std::string distinct_joined(const std::vector<std::string>& texts) {
  std::vector<std::string> seen;
  for (const auto& text : texts) {
    if (std::find(seen.begin(), seen.end(), text) == seen.end()) seen.push_back(text);
  }
  return fmt::format("{}", fmt::join(seen, ", "));
}

}  // namespace

CurveChart::CurveChart(QWidget* parent) : QWidget(parent) {
  note = new QLabel(QString::fromUtf8(NOTHING_SELECTED));
  note->setWordWrap(true);
  note->setStyleSheet(QStringLiteral("color: #6b7280;"));
  _chart = new QChart;
  _chart->legend()->setAlignment(Qt::AlignRight);
  _chart->setMargins(QMargins(4, 4, 4, 4));
  capacity_axis = new QValueAxis;
  capacity_axis->setTitleText(QStringLiteral("Ємність, Аг"));
  capacity_axis->setLabelFormat(QStringLiteral("%.2f"));
  volts_axis = new QValueAxis;
  volts_axis->setTitleText(QStringLiteral("Напруга, В"));
  volts_axis->setLabelFormat(QStringLiteral("%.2f"));
  _chart->addAxis(capacity_axis, Qt::AlignBottom);
  _chart->addAxis(volts_axis, Qt::AlignLeft);
  view = new QChartView(_chart);
  view->setRenderHint(QPainter::Antialiasing);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(note);
  layout->addWidget(view, 1);
}

void CurveChart::show_curves(const std::vector<Curve>& curves, std::size_t left_out) {
  // This deletes the series objects, so the pointers in _curves are dead until it is cleared, and
  // a pointer got earlier from curve_of must not be used after this call.
  _chart->removeAllSeries();
  _curves.clear();
  _drawn.clear();
  std::vector<std::string> notes;
  if (curves.empty()) notes.emplace_back(NOTHING_SELECTED);

  // Needed before the loop, because each cutoff line is drawn to this end; the capacity axis gets
  // the same value.
  const double capacity_to = capacity_end(curves);
  std::size_t color_index = 0;
  for (const auto& curve : curves) {
    const std::int64_t run_id = curve.run.id.value_or(0);
    if (!drawable(curve)) {
      notes.push_back(
          fmt::format("№{} ({}): замало вимірів для кривої ({})", run_id, curve.run.serial, curve.samples.size()));
      continue;
    }
    // The index advances only for runs that are drawn, so a skipped run uses up no colour. A ninth
    // curve would start again at the first one (8 % 8 = 0).
    const QColor color(COLORS.at(color_index++ % COLORS.size()));
    QList<QPointF> points;
    points.reserve(static_cast<qsizetype>(curve.samples.size()));
    for (const auto& sample : curve.samples) points.append(QPointF(sample.values.ah, sample.values.volts));
    auto* series = new QLineSeries;
    series->setName(qtext(fmt::format("№{} · {} · поз. {}", run_id, curve.run.serial, curve.run.position)));
    series->setPen(QPen(color, CURVE_WIDTH));
    series->replace(points);
    _chart->addSeries(series);
    // A series can be attached to an axis only after the chart has taken it in, so addSeries comes
    // first.
    series->attachAxis(capacity_axis);
    series->attachAxis(volts_axis);
    _curves[run_id] = series;
    _drawn.push_back(curve.run);
    _add_cutoff(curve.run.cutoff_v, capacity_to, color);
  }
  if (left_out > 0) notes.push_back(fmt::format("ще {} вибраних тестів не показано", left_out));
  std::string text;
  for (const auto& line : notes) text += (text.empty() ? "" : "\n") + line;
  note->setText(qtext(text));
  note->setVisible(!text.empty());
  _fit_axes(curves, capacity_to);
}

const QLineSeries* CurveChart::curve_of(std::int64_t run_id) const {
  const auto found = _curves.find(run_id);
  return found == _curves.end() ? nullptr : found->second;
}

void CurveChart::_add_cutoff(double volts, double capacity_end, const QColor& color) {
  auto* cutoff = new QLineSeries;
  QPen pen(color, 1, Qt::DashLine);
  cutoff->setPen(pen);
  cutoff->append(0.0, volts);
  cutoff->append(capacity_end, volts);
  _chart->addSeries(cutoff);
  cutoff->attachAxis(capacity_axis);
  cutoff->attachAxis(volts_axis);
  // The legend has a marker for the line only once the chart holds it, so hiding comes last.
  for (auto* marker : _chart->legend()->markers(cutoff)) marker->setVisible(false);  // the curve names the run
}

void CurveChart::_fit_axes(const std::vector<Curve>& curves, double capacity_to) {
  // The first sample sets both bounds through `any`; starting from the zeros would pin the low end
  // at 0 V. Samples from 4.1 down to 3.0 V with a cutoff of 2.8 V give 2.8 and 4.1, so the axis is
  // set to 2.7 to 4.2 V.
  double low = 0.0;
  double high = 0.0;
  bool any = false;
  for (const auto& curve : curves) {
    if (!drawable(curve)) continue;
    for (const auto& sample : curve.samples) {
      low = any ? std::min(low, sample.values.volts) : sample.values.volts;
      high = any ? std::max(high, sample.values.volts) : sample.values.volts;
      any = true;
    }
    // Keeps the dashed line in view while the discharge is still above its cutoff.
    low = std::min(low, curve.run.cutoff_v);
  }
  if (!any) {
    low = 2.5;  // a lithium cell's range, so that an empty chart still reads as one
    high = 4.2;
  }
  capacity_axis->setRange(0.0, capacity_to);
  volts_axis->setRange(std::max(0.0, low - VOLTS_MARGIN), high + VOLTS_MARGIN);
  // Rounds the ranges just set to even tick steps, so it must follow setRange; the axis may then
  // run past the ends of the cutoff lines.
  capacity_axis->applyNiceNumbers();
  volts_axis->applyNiceNumbers();
}

std::string CurveChart::caption() const {
  std::vector<std::string> stands, days, cells;
  for (const Run& run : _drawn) {
    stands.push_back(run.stand);
    days.push_back(wall_clock::operator_time(run.started_at).substr(0, 10));  // "16.12.2026"
    cells.push_back(run.cell.empty() ? run.serial : run.cell);
  }
  return fmt::format("Стенд {} · {} · елементи: {}", distinct_joined(stands), distinct_joined(days),
                     distinct_joined(cells));
}

QByteArray CurveChart::png() const {
  const QString title = qtext(caption());
  const QPixmap chart = view->grab();
  // Room for two lines of text above the chart: with a font 16 px high the band is 32 px and the
  // chart starts at y = 32.
  const int band = 2 * view->fontMetrics().height();
  QImage image(chart.width(), chart.height() + band, QImage::Format_RGB32);
  // A new QImage holds undefined pixels, so the band must be filled before the title is drawn on
  // it.
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(view->font());
  painter.setPen(Qt::black);
  painter.drawText(QRect(0, 0, image.width(), band), Qt::AlignCenter, title);
  painter.drawPixmap(0, band, chart);
  painter.end();
  // Must be set before save, which writes the image's texts into the PNG.
  image.setText(QStringLiteral("Title"), title);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

}  // namespace stand::gui
