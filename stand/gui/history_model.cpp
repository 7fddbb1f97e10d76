#include "stand/gui/history_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "stand/gui/dialogs.h"

namespace stand::gui {
namespace {

QVariant number_or_empty(std::optional<double> value) { return value ? QVariant(*value) : QVariant(); }

// What a click on a column's heading orders by: numbers as numbers, starts as stored (the stored
// form orders by time), durations in seconds, the rest as shown. A result not known yet is empty,
// and empty sorts after every value.
QVariant sort_value(const Run& run, RunColumn column) {
  const bool result_known = run.finished_at.has_value();
  switch (column) {
    case RunColumn::ID: return run.id ? QVariant(static_cast<qlonglong>(*run.id)) : QVariant();
    case RunColumn::STARTED: return qtext(run.started_at);
    case RunColumn::POSITION: return run.position;
    case RunColumn::CURRENT: return run.current_a;
    case RunColumn::CUTOFF: return run.cutoff_v;
    case RunColumn::START_VOLTS: return number_or_empty(run.start_volts);
    case RunColumn::CAPACITY: return result_known ? QVariant(run.capacity_ah) : QVariant();
    case RunColumn::ENERGY: return result_known ? QVariant(run.energy_wh) : QVariant();
    case RunColumn::LAST_VOLTS: return result_known ? QVariant(run.last_volts) : QVariant();
    case RunColumn::RESISTANCE: return number_or_empty(run.ir_mohm);
    case RunColumn::HEALTH: return number_or_empty(state_of_health(run));
    case RunColumn::DURATION: return static_cast<qlonglong>(run.duration().count());
    default: return qtext(shown_text(run, column));
  }
}

constexpr const char* STAND_TITLE = "Стенд";

// A heading of more than one word on two lines, broken at the space nearest its middle: the
// list's columns are mostly narrow numbers under long titles.
QString on_two_lines(QString title) {
  const qsizetype middle = title.size() / 2;
  qsizetype best = -1;
  for (qsizetype at = title.indexOf(QLatin1Char(' ')); at >= 0; at = title.indexOf(QLatin1Char(' '), at + 1)) {
    if (best < 0 || std::abs(at - middle) < std::abs(best - middle)) best = at;
  }
  if (best >= 0) title[best] = QLatin1Char('\n');
  return title;
}

}  // namespace

void RunsModel::show_stands(bool shown) {
  if (shown == _stands) return;
  beginResetModel();
  _stands = shown;
  endResetModel();
}

void RunsModel::set_runs(std::vector<Run> runs) {
  if (_same_runs(runs)) {
    _runs = std::move(runs);
    if (!_runs.empty()) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    return;
  }
  beginResetModel();
  _runs = std::move(runs);
  endResetModel();
}

bool RunsModel::_same_runs(const std::vector<Run>& runs) const {
  return std::equal(runs.begin(), runs.end(), _runs.begin(), _runs.end(),
                    [](const Run& a, const Run& b) { return a.id == b.id; });
}

std::optional<int> RunsModel::row_of(std::int64_t run_id) const {
  const auto found = std::find_if(_runs.begin(), _runs.end(), [&](const Run& run) { return run.id == run_id; });
  if (found == _runs.end()) return std::nullopt;
  return static_cast<int>(found - _runs.begin());
}

int RunsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_runs.size());
}

int RunsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(RUN_COLUMNS.size());
}

QVariant RunsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const RunColumn column = RUN_COLUMNS.at(static_cast<std::size_t>(index.column()));
  const Run& shown = run(index.row());
  if (_stands && column == RunColumn::ID && (role == Qt::DisplayRole || role == SORT_ROLE)) return qtext(shown.stand);
  switch (role) {
    case Qt::DisplayRole: {
      QString text = qtext(shown_text(shown, column));
      if (column == RunColumn::NOTE) text.replace(QLatin1Char('\n'), QLatin1Char(' '));  // one line per row
      return text;
    }
    case Qt::ToolTipRole:
      if (column == RunColumn::NOTE && !shown.note.empty()) return qtext(shown.note);
      // The calibration belongs to the position's wiring and the load's readings: it shows where
      // they do, rather than in a column of its own that would crowd the list.
      if ((column == RunColumn::POSITION || column == RunColumn::SERIAL) && !shown.calibration.empty())
        return qtext(fmt::format("калібрування: {}", shown_text(shown, RunColumn::CALIBRATION)));
      return {};
    case SORT_ROLE: return sort_value(shown, column);
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::AlignVCenter | (numeric(column) ? Qt::AlignRight : Qt::AlignLeft));
    default: return {};
  }
}

QVariant RunsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  // The first click on a heading sorts upwards whatever the style's habit, the next one downwards.
  if (role == Qt::InitialSortOrderRole) return Qt::AscendingOrder;
  if (role != Qt::DisplayRole) return {};
  const RunColumn column = RUN_COLUMNS.at(static_cast<std::size_t>(section));
  if (_stands && column == RunColumn::ID) return QString::fromUtf8(STAND_TITLE);
  return on_two_lines(qtext(title(column)));
}

}  // namespace stand::gui
