#pragma once

// The results history: the stored runs under a filter (serial or a part of it, the cell's id or a
// part of it, position, outcome, dates), their discharge curves, their export as CSV files or as
// an Excel workbook, and the curves as a PNG image. It only reads the database, through the
// storage's read operations, and re-reads it every 5 s so that a running discharge appears and
// its curve grows while the window is open. With the lab database configured, the switch "Уся
// лабораторія" shows the runs of every stand from there instead, filtered by the stand as well;
// those reads go over the network, so they run beside the window and their results show when
// they come.

#include <QWidget>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "stand/config/config.h"
#include "stand/gui/dialogs.h"
#include "stand/gui/history_chart.h"
#include "stand/results/csv_export.h"
#include "stand/results/storage.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QSpinBox;
class QTableView;
class QTimer;

namespace stand::gui {

class PackDialog;
class RunsModel;

class HistoryWindow : public QWidget {
 public:
  static constexpr std::chrono::seconds REREAD_EVERY{5};
  static constexpr std::int64_t MAX_LISTED = 1000;  // newest first; a narrower filter reaches older runs
  static constexpr std::size_t MAX_CURVES = 8;      // more lines on one chart no longer read
  static constexpr int MAX_POSITION = 24;

  static constexpr std::chrono::milliseconds LAB_POLL{50};  // how often a lab read under way is looked at

  // Where the pack dialog saves packs, and who saves them: the operator at the stand now.
  struct PackKeeping {
    std::shared_ptr<PackShelf> shelf;
    std::function<std::string()> operator_;
  };

  // `dialogs` must outlive the window (the main window owns both). `lab`, when given, reads the
  // lab database; without it there is no switch. `reject_grade`: the stand's box for cells that
  // fit no grade, which a pack takes only when asked. Without `keeping.shelf` packs are not saved.
  HistoryWindow(std::shared_ptr<const Storage> storage, Dialogs& dialogs, QWidget* parent = nullptr,
                std::shared_ptr<const RunReader> lab = nullptr, std::string reject_grade = DEFAULT_REJECT_GRADE,
                PackKeeping keeping = {});
  ~HistoryWindow() override;

  // Reads the runs under the filter again, keeps the selection of those still listed, and
  // redraws the curves of the selection.
  void reload();
  RunFilter filter() const;
  // Selects exactly the listed runs among `run_ids`; the others are ignored.
  void select_runs(const std::vector<std::int64_t>& run_ids);
  // The selected runs in the order the list shows them.
  std::vector<std::int64_t> selected_ids() const;
  // "Експорт CSV…": the selected runs, or all listed when none is selected, and their samples
  // beside them when asked.
  void export_csv();
  // "Експорт Excel…": the same runs as one workbook, their samples on a sheet of its own when asked.
  void export_xlsx();
  // "Зберегти графік…": the chart as a PNG image.
  void save_chart();
  // "Скласти батарею…": the pack dialog over every run under the filter, not only the listed ones,
  // less the cells of the saved packs, shown until the operator closes it; nothing when the runs or
  // the packs cannot be read (that is shown).
  PackDialog* open_pack_dialog();
  // "Експорт для аналізу…": each selected run's battery-data CSV and metadata, into a folder.
  void export_for_analysis();
  // "Зберегти копію бази…": a consistent copy of the whole results database into a chosen file,
  // taken while discharges run; never over the database itself.
  void save_database_copy();
  // Whether the list shows the lab's runs of every stand.
  bool lab_view() const;
  // Whether a read of the lab database is under way; its result shows when it comes.
  bool reading() const;
  // Where the samples of an export to `runs_file` go: "{stem}-vymiry.csv" beside it.
  static std::filesystem::path samples_file_for(const std::filesystem::path& runs_file);

  // Owned through Qt's parenthood.
  QLineEdit* serial_filter;
  QLineEdit* cell_filter;
  QLineEdit* stand_filter;    // shown in the lab's view only
  QCheckBox* lab_switch;      // "Уся лабораторія"; shown only with the lab database
  QSpinBox* position_filter;  // 0: every position
  QComboBox* outcome_filter;  // item data: the outcome's index, or none for every outcome
  QDateEdit* from_date;       // at its minimum: no lower bound
  QDateEdit* to_date;         // at its minimum: no upper bound
  RunsModel* model;
  QSortFilterProxyModel* sorted;  // the model in the order of the heading last clicked
  QTableView* table;
  CurveChart* chart;
  QLabel* count_label;
  QPushButton* export_button;
  QPushButton* excel_button;
  QCheckBox* with_samples;  // for both exports
  QPushButton* chart_button;
  QPushButton* pack_button;
  QPushButton* analysis_button;
  QPushButton* backup_button;
  QTimer* timer;

 private:
  QLayout* _filter_row();
  // Each column as wide as its heading and its first rows need.
  void _fit_columns();
  QLayout* _action_row();
  void _show_runs(std::vector<Run> runs, const std::vector<std::int64_t>& kept);
  void _show_curves();
  void _show_count();
  void _switch_view();
  void _read_lab_runs();
  void _read_lab_curves(std::vector<std::int64_t> run_ids, std::size_t left_out);
  void _take_lab_reads();
  const RunReader& _reader() const;
  std::vector<Run> _runs_to_export() const;
  // Throws what the reader throws: StorageError, or the lab's LabError.
  std::vector<csv::RunSamples> _samples_of(const std::vector<Run>& runs) const;
  std::vector<Curve> _curves_of(const std::vector<std::int64_t>& run_ids) const;
  // Writes `content` whole or not at all; a failure is shown, and false returned.
  bool _write(const std::filesystem::path& file, std::string_view content);
  std::filesystem::path _suggested(const std::string& name) const;

  const std::shared_ptr<const Storage> _storage;  // reads only
  const std::shared_ptr<const RunReader> _lab;    // reads only; null without the lab database
  const std::string _reject_grade;
  const PackKeeping _keeping;
  // The lab's reads under way, each on a thread of its own, looked at by _lab_poll.
  std::future<std::vector<Run>> _lab_runs;
  std::future<std::vector<Curve>> _lab_curves;
  std::vector<std::int64_t> _kept;   // the selection to keep once the runs read come
  std::size_t _curves_left_out = 0;  // of the curves being read, beyond MAX_CURVES
  bool _runs_again = false;          // the filter changed while the runs were being read
  bool _curves_again = false;        // the selection changed while its curves were being read
  QTimer* _lab_poll;
  Dialogs& _dialogs;
  std::filesystem::path _last_folder;  // of the last file saved, offered again
  std::string _read_error;             // of the last re-read, shown in place of the count
};

}  // namespace stand::gui
