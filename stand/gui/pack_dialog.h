#pragma once

// "Скласти батарею…": a pack of S series blocks of P parallel cells matched from every run under
// the history's filter (for each cell id its newest "done" run). The operator picks S, P, the
// grades (the reject box only when ticked), a resistance limit and, against the matcher's rule,
// the least spread at the cost of capacity; the dialog says the rule, shows the blocks, the spread
// of their sums in Ah and in % of the mean and the weakest block, and exports the assignment as
// CSV. It only reads the runs it was given.

#include <QAbstractTableModel>
#include <QDialog>
#include <filesystem>
#include <optional>
#include <vector>

#include "stand/gui/dialogs.h"
#include "stand/packs/matcher.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableView;

namespace stand::gui {

class NumberBox;

// The blocks of a pack, one row each: the block's number, its sum, its resistance spread, then
// its cells strongest first.
class PackModel : public QAbstractTableModel {
 public:
  static constexpr int FIRST_CELL_COLUMN = 3;

  using QAbstractTableModel::QAbstractTableModel;

  void set_pack(std::optional<packs::Pack> pack);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  std::optional<packs::Pack> _pack;
};

class PackDialog : public QDialog {
 public:
  static constexpr int MAX_SIDE = packs::MAX_PACK_CELLS;  // of S and of P alone; S×P is the matcher's to refuse
  static constexpr const char* NO_GRADE = "без групи";    // a run sorted into no grade

  // `runs`: every run under the history's filter, read from `database`, which no export may replace;
  // `reject_grade`: the stand's box for cells that fit no grade; `dialogs` must outlive the dialog.
  PackDialog(const std::vector<Run>& runs, std::filesystem::path database, std::string reject_grade, Dialogs& dialogs,
             QWidget* parent = nullptr);

  // "Скласти": matches with what the operator chose; a refusal is shown in the dialog.
  void compose();
  // "Експорт CSV…": the assignment shown.
  void export_csv();
  const std::optional<packs::Pack>& pack() const { return _pack; }

  // Owned through Qt's parenthood.
  QLabel* candidates_label;
  QSpinBox* series;
  QSpinBox* parallel;
  std::vector<QCheckBox*> grade_boxes;  // one per grade among the candidates, all but the reject box ticked at first
  NumberBox* max_ir_spread;             // at 0: no limit
  QCheckBox* min_spread;                // "Найменший розкид, навіть ціною ємності"
  QLabel* rule_label;                   // the rule of the choice made
  QPushButton* compose_button;
  QTableView* table;
  PackModel* model;
  QLabel* result_label;  // the spread, or the refusal
  QPushButton* export_button;

 private:
  QLayout* _choice_rows(const std::vector<std::string>& grades);
  packs::PackRequest _request() const;
  void _show_result(const std::string& text, bool refused);

  const std::filesystem::path _database;
  Dialogs& _dialogs;
  const packs::Candidates _candidates;
  const std::string _reject_grade;
  std::optional<packs::Pack> _pack;
  std::filesystem::path _last_folder;
};

}  // namespace stand::gui
