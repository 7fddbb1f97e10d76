#pragma once

// "Скласти батарею…": a pack of S series blocks of P parallel cells matched from every run under
// the history's filter (for each cell id its newest "done" run). The operator picks S, P, the
// grades (the reject box only when ticked), a resistance limit and, against the matcher's rule,
// the least spread at the cost of capacity; the dialog says the rule, shows the blocks, the spread
// of their sums in Ah and in % of the mean and the weakest block, and exports the assignment as
// CSV. Given a shelf, it saves the pack under a name (its cells then leave stock, and the dialog
// matches without them) and dissolves the pack it saved. It only reads the runs it was given.

#include <QAbstractTableModel>
#include <QDialog>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "stand/gui/dialogs.h"
#include "stand/packs/matcher.h"
#include "stand/packs/sheet.h"

class QCheckBox;
class QLabel;
class QLineEdit;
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

  // Where packs are saved, with the packs kept there when the dialog opened; no shelf: no saving.
  struct Shelf {
    std::shared_ptr<PackShelf> shelf;
    std::vector<SavedPack> kept;
    std::string operator_;  // who saves
  };

  // `runs`: every run under the history's filter, read from `database`, which no export may replace;
  // `reject_grade`: the stand's box for cells that fit no grade; `dialogs` must outlive the dialog.
  // The cells of `shelf.kept` are left out.
  PackDialog(const std::vector<Run>& runs, std::filesystem::path database, std::string reject_grade, Dialogs& dialogs,
             QWidget* parent = nullptr, Shelf shelf = {});

  // "Скласти": matches with what the operator chose; a refusal is shown in the dialog.
  void compose();
  // "Експорт CSV…": the assignment shown.
  void export_csv();
  // "Зберегти PDF…": the builder's sheet of the pack shown, as a PDF file.
  void save_pdf();
  // "Друкувати…": the same sheet on a printer the operator chooses.
  void print_sheet();
  // "Зберегти батарею": the pack shown, under the name typed; a refusal is shown in the dialog.
  void save_pack();
  // "Розібрати": the pack this dialog saved last returns its cells to stock.
  void dissolve_pack();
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
  QPushButton* pdf_button;
  QPushButton* print_button;
  QLineEdit* pack_name;  // the name to save under; shown with a shelf only
  QPushButton* save_button;
  QPushButton* dissolve_button;

 private:
  QLayout* _choice_rows(const std::vector<std::string>& grades);
  packs::PackRequest _request() const;
  void _show_result(const std::string& text, bool refused);
  // The candidates less the cells of the kept packs, and the count above the choices.
  void _take_stock();
  void _enable_saving();
  // Asks where to write `content` ("{stem}-14S5P-2026-12-18.pdf" offered), then writes it whole; a
  // refusal is shown, and none returned.
  std::optional<std::filesystem::path> _save_file(const std::string& title, const std::string& stem,
                                                  const std::string& filter, std::string_view content);
  // The sheet's heading for the pack shown: its saved name, time and maker once saved.
  packs::SheetHeading _heading() const;

  const std::filesystem::path _database;
  Dialogs& _dialogs;
  const packs::Candidates _tested;  // every cell's newest "done" run under the filter
  Shelf _shelf;
  packs::Candidates _candidates;    // those in stock
  std::optional<SavedPack> _saved;  // the last one this dialog saved, not dissolved since
  packs::PackRequest _matched_by;   // the choices the pack shown was matched with
  bool _pack_saved = false;         // the pack shown is `_saved`
  const std::string _reject_grade;
  std::optional<packs::Pack> _pack;
  std::filesystem::path _last_folder;
};

}  // namespace stand::gui
