#pragma once

// The runs of the history as a Qt table model: one row per run in the order given (newest
// first), the columns and texts of RunColumn, numbers aligned to the right, and under SORT_ROLE
// the values that a click on a column's heading orders by.

#include <QAbstractTableModel>
#include <cstdint>
#include <optional>
#include <vector>

#include "stand/results/run_columns.h"

namespace stand::gui {

class RunsModel : public QAbstractTableModel {
 public:
  static constexpr int SORT_ROLE = Qt::UserRole;

  using QAbstractTableModel::QAbstractTableModel;

  // Replaces the rows. The same runs in the same order only change their texts, so that the view
  // keeps its selection and scroll position while a re-read brings a running discharge forward.
  void set_runs(std::vector<Run> runs);
  const std::vector<Run>& runs() const { return _runs; }
  const Run& run(int row) const { return _runs.at(static_cast<std::size_t>(row)); }
  std::optional<int> row_of(std::int64_t run_id) const;
  // Runs of every stand of the lab: the first column names the run's stand in place of its id,
  // which only numbers the runs of the lab database.
  void show_stands(bool shown);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  bool _same_runs(const std::vector<Run>& runs) const;

  std::vector<Run> _runs;
  bool _stands = false;
};

}  // namespace stand::gui
