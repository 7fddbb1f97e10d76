/*
 * Composes a battery pack from tested cells, shows it as a table and exports, prints, saves or
 * dissolves it. The tested cells less those in kept packs are the candidates; compose turns the
 * operator's choices into a request, and the matcher answers with a pack or a refusal. The dialog
 * keeps the pack on screen apart from the pack last saved, since the two may differ, and
 * _enable_saving sets the buttons from both. Saving and dissolving change the kept packs, so each
 * takes stock of the candidates again.
 */
#include "stand/gui/pack_dialog.h"

#include <fmt/format.h>

#include <QCheckBox>
#include <QDate>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>
#include <set>

#include "stand/gui/guarded.h"
#include "stand/gui/number_box.h"
#include "stand/packs/pack_text.h"
#include "stand/packs/stock.h"
#include "stand/sheet/pack_sheet.h"
#include "stand/util/files.h"
#include "stand/util/text.h"

namespace stand::gui {
namespace {

// A resistance spread the operator may ask for, mΩ; 0 stands for no limit.
constexpr SetpointLimits IR_SPREAD_LIMITS{.min = 0.0, .max = 100.0, .step = 0.5, .decimals = 1, .unit = "мОм"};
constexpr int FIRST_SERIES = 14;  // a common 48 V pack of lithium-ion cells
// With 14 blocks in series, 5 in parallel makes a pack of 14 × 5 = 70 cells.
constexpr int FIRST_PARALLEL = 5;
// headerData indexes this with every section below FIRST_CELL_COLUMN, so it needs an entry for
// each of those columns, in the order of the cases in PackModel::data.
constexpr std::array HEADINGS = {"Блок", "Ємність, Аг", "Розкид опору, мОм"};

// The range is set before the value because setValue clamps to the range in force. It starts at 1,
// as a pack has at least one block and one cell in each.
QSpinBox* side_box(int first) {
  auto* box = new QSpinBox;
  box->setRange(1, PackDialog::MAX_SIDE);
  box->setValue(first);
  return box;
}

// The set sorts and drops repeats: cells graded B, A, B give A, B. An empty grade is kept as one
// of its own, and _choice_rows gives it a label.
std::vector<std::string> grades_of(const std::vector<packs::Candidate>& cells) {
  std::set<std::string> grades;
  for (const auto& cell : cells) grades.insert(cell.grade);
  return {grades.begin(), grades.end()};
}

}  // namespace

// A full reset, because a new pack may change both the rows and the columns; the view then drops
// its old indexes and asks for the counts again.
void PackModel::set_pack(std::optional<packs::Pack> pack) {
  beginResetModel();
  _pack = std::move(pack);
  endResetModel();
}

// A valid parent means a cell of the table, which has no children. Without a pack both counts are
// 0 and the table is empty.
int PackModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() || !_pack ? 0 : static_cast<int>(_pack->blocks.size());
}

// Three leading columns and 5 cells in parallel make 8 columns.
int PackModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() || !_pack ? 0 : FIRST_CELL_COLUMN + _pack->parallel;
}

// Rows and columns are not checked against the pack, so an index has to come from the present
// counts; the reset in set_pack keeps the view to that.
QVariant PackModel::data(const QModelIndex& index, int role) const {
  if (!_pack || !index.isValid()) return {};
  const auto& block = _pack->blocks[static_cast<std::size_t>(index.row())];
  const int column = index.column();
  if (role == Qt::TextAlignmentRole) {
    // The figures line up on the right; the cells' text keeps the view's default alignment.
    return column < FIRST_CELL_COLUMN ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
  }
  if (role != Qt::DisplayRole) return {};
  switch (column) {
    case 0: return index.row() + 1;
    case 1: return qtext(fmt::format("{:.3f}", block.capacity_ah()));
    case 2: return qtext(fmt::format("{:.1f}", block.ir_spread_mohm()));
    // The cells begin at FIRST_CELL_COLUMN: that column shows cells[0], the next one cells[1].
    default: return qtext(packs::cell_text(block.cells[static_cast<std::size_t>(column - FIRST_CELL_COLUMN)]));
  }
}

QVariant PackModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section < FIRST_CELL_COLUMN) return qtext(HEADINGS[static_cast<std::size_t>(section)]);
  // Counted from 1 for the reader, so the first cell column reads "Елемент 1".
  return qtext(fmt::format("Елемент {}", section - FIRST_CELL_COLUMN + 1));
}

// The order matters: _take_stock writes to candidates_label, _enable_saving touches the name field
// and four buttons, and _choice_rows makes the compose button connected further down. `runs` is
// read only here; the dialog then works from `_tested`.
PackDialog::PackDialog(const std::vector<Run>& runs, std::filesystem::path database, std::string reject_grade,
                       Dialogs& dialogs, QWidget* parent, Shelf shelf)
    : QDialog(parent),
      _database(std::move(database)),
      _dialogs(dialogs),
      _tested(packs::candidates_of(runs)),
      _shelf(std::move(shelf)),
      _reject_grade(std::move(reject_grade)) {
  setWindowTitle(QStringLiteral("Скласти батарею"));
  candidates_label = new QLabel;
  candidates_label->setWordWrap(true);
  _take_stock();

  model = new PackModel(this);
  table = new QTableView;
  table->setModel(model);
  table->verticalHeader()->hide();
  table->setAlternatingRowColors(true);
  table->setSelectionMode(QAbstractItemView::NoSelection);
  table->horizontalHeader()->setStretchLastSection(true);
  result_label = new QLabel;
  result_label->setWordWrap(true);
  export_button = new QPushButton(QStringLiteral("Експорт CSV…"));
  export_button->setEnabled(false);
  pdf_button = new QPushButton(QStringLiteral("Зберегти PDF…"));
  print_button = new QPushButton(QStringLiteral("Друкувати…"));
  pack_name = new QLineEdit;
  pack_name->setPlaceholderText(QStringLiteral("Назва батареї"));
  save_button = new QPushButton(QStringLiteral("Зберегти батарею"));
  save_button->setToolTip(QStringLiteral("Елементи збереженої батареї більше не пропонуються, доки її не розібрати"));
  dissolve_button = new QPushButton(QStringLiteral("Розібрати"));
  // Without a shelf there is nowhere to save, so these are hidden. They are still created, because
  // _enable_saving and _heading use them regardless.
  for (QWidget* saving : std::initializer_list<QWidget*>{pack_name, save_button, dissolve_button})
    saving->setVisible(_shelf.shelf != nullptr);
  _enable_saving();

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(result_label, 1);
  bottom->addWidget(export_button);
  bottom->addWidget(pdf_button);
  bottom->addWidget(print_button);
  bottom->addWidget(pack_name);
  bottom->addWidget(save_button);
  bottom->addWidget(dissolve_button);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(candidates_label);
  layout->addLayout(_choice_rows(grades_of(_candidates.cells)));
  layout->addWidget(table, 1);
  layout->addLayout(bottom);

  connect(compose_button, &QPushButton::clicked, this, [this] { guarded("Скласти батарею", [this] { compose(); }); });
  connect(export_button, &QPushButton::clicked, this, [this] { guarded("Експорт батареї", [this] { export_csv(); }); });
  connect(pdf_button, &QPushButton::clicked, this, [this] { guarded("Аркуш батареї", [this] { save_pdf(); }); });
  connect(print_button, &QPushButton::clicked, this, [this] { guarded("Друк батареї", [this] { print_sheet(); }); });
  connect(save_button, &QPushButton::clicked, this, [this] { guarded("Зберегти батарею", [this] { save_pack(); }); });
  connect(dissolve_button, &QPushButton::clicked, this,
          [this] { guarded("Розібрати батарею", [this] { dissolve_pack(); }); });
  connect(pack_name, &QLineEdit::textChanged, this, [this] { _enable_saving(); });
}

// Starts from all tested cells each time instead of trimming the present list, so the cells of a
// dissolved pack come back. If 100 cells were tested and a kept pack holds 70 of them, 30 remain.
void PackDialog::_take_stock() {
  _candidates = _tested;
  packs::leave_out_packed(_candidates, _shelf.kept);
  std::string counted = fmt::format("Елементів із завершеним тестом за фільтром історії: {}", _candidates.cells.size());
  for (const std::string& skipped :
       {packs::skipped_text(_candidates.runs_without_cell), packs::packed_text(_candidates.in_packs)}) {
    // An empty text means there is nothing to tell, and it adds no stray full stop.
    if (!skipped.empty()) counted += fmt::format(". {}", skipped);
  }
  candidates_label->setText(qtext(counted));
}

// To be called after every change to `_pack`, `_saved`, `_pack_saved` or the name. Saving needs a
// pack not yet saved and a name that is not blank. Dissolving depends on `_saved` alone, so a pack
// saved earlier can still be dissolved after another has been composed.
void PackDialog::_enable_saving() {
  pdf_button->setEnabled(_pack.has_value());
  print_button->setEnabled(_pack.has_value());
  save_button->setEnabled(_pack && !_pack_saved && !pack_name->text().trimmed().isEmpty());
  dissolve_button->setEnabled(_saved.has_value());
}

packs::SheetHeading PackDialog::_heading() const {
  // Taken from the request the shown pack was matched by, not from the tick box, which may have
  // changed since.
  packs::SheetHeading heading{.min_spread = _matched_by.min_spread};
  // `_saved` alone is not enough: after a new composition it still describes the earlier pack,
  // whose name and date do not belong on this sheet.
  if (_pack_saved && _saved) {
    heading.name = _saved->name;
    heading.saved_at = _saved->saved_at;
    heading.saved_by = _saved->saved_by;
  } else {
    heading.name = pack_name->text().trimmed().toStdString();
  }
  return heading;
}

void PackDialog::save_pdf() {
  if (!_pack) return;
  // `page` owns the bytes that the view below points into, so it has to outlive the call to
  // _save_file.
  const QByteArray page = sheet::pdf(*_pack, _heading());
  const auto file = _save_file("Зберегти PDF", "arkush", "PDF (*.pdf)",
                               std::string_view(page.constData(), static_cast<std::size_t>(page.size())));
  // No file means that the operator cancelled or has already seen a warning, so the result line
  // stays as it was.
  if (file) _show_result(fmt::format("Аркуш збережено: {}", strings::utf8(*file)), false);
}

void PackDialog::print_sheet() {
  if (!_pack) return;
  const packs::SheetHeading heading = _heading();
  if (_dialogs.print(this, "Друкувати аркуш батареї",
                     [&](QPagedPaintDevice& printer) { sheet::paint(printer, *_pack, heading); }))
    _show_result("Аркуш надіслано на друк", false);
}

void PackDialog::save_pack() {
  if (!_pack || !_shelf.shelf) return;
  const std::string name = pack_name->text().trimmed().toStdString();
  try {
    // The state changes only after the shelf has taken the pack. If it throws, the pack and the
    // name stay as they are, and the operator can try another name.
    _saved = _shelf.shelf->save_pack(packs::saved_of(*_pack, _matched_by, name, _shelf.operator_));
  } catch (const std::exception& refusal) {  // a cell or the name taken, the database's failure
    _show_result(fmt::format("Батарею не збережено: {}", refusal.what()), true);
    return;
  }
  _pack_saved = true;
  // Has to come before _take_stock, which leaves out the cells of the packs listed here.
  _shelf.kept.push_back(*_saved);
  _take_stock();
  _enable_saving();
  std::string said = packs::saved_text(*_saved);
  // Only a lab-first shelf has a warning; it is added to the success message, since the pack was
  // saved all the same.
  if (const auto* lab_first = dynamic_cast<const packs::LabFirstShelf*>(_shelf.shelf.get());
      lab_first && !lab_first->warning().empty())
    said += fmt::format(" ({})", lab_first->warning());
  _show_result(said, false);
}

// An empty answer means that the shelf no longer had the pack. It is forgotten here in that case
// too and its cells are offered again, but the message is shown in red.
void PackDialog::dissolve_pack() {
  if (!_saved || !_shelf.shelf) return;
  std::optional<SavedPack> dissolved;
  try {
    dissolved = _shelf.shelf->dissolve_pack(_saved->name);
  } catch (const std::exception& failure) {
    _show_result(fmt::format("Батарею не розібрано: {}", failure.what()), true);
    return;
  }
  // Comes before `_saved` is emptied, because the comparison reads the name from it.
  std::erase_if(_shelf.kept, [this](const SavedPack& kept) { return kept.name == _saved->name; });
  const SavedPack was = *std::exchange(_saved, std::nullopt);
  // The pack stays on screen and counts as unsaved, so it can be saved again under the name in the
  // field.
  _pack_saved = false;
  _take_stock();
  _enable_saving();
  _show_result(
      dissolved ? packs::dissolved_text(*dissolved) : fmt::format("Батареї «{}» вже немає серед збережених", was.name),
      !dissolved);
}

QLayout* PackDialog::_choice_rows(const std::vector<std::string>& grades) {
  series = side_box(FIRST_SERIES);
  parallel = side_box(FIRST_PARALLEL);
  max_ir_spread = new NumberBox(IR_SPREAD_LIMITS);
  // Qt shows this text in place of the box's minimum, which is 0 here, the value that stands for
  // no limit.
  max_ir_spread->setSpecialValueText(QStringLiteral("без межі"));
  min_spread = new QCheckBox(QStringLiteral("Найменший розкид, навіть ціною ємності"));
  // `false` matches the tick box, which starts unticked; the connection below keeps the two in
  // step.
  rule_label = new QLabel(qtext(packs::rule_text(false)));
  rule_label->setWordWrap(true);
  connect(min_spread, &QCheckBox::toggled, this,
          [this](bool checked) { rule_label->setText(qtext(packs::rule_text(checked))); });
  compose_button = new QPushButton(QStringLiteral("Скласти"));
  compose_button->setDefault(true);

  auto* shape = new QHBoxLayout;
  shape->addWidget(new QLabel(QStringLiteral("Послідовних блоків (S)")));
  shape->addWidget(series);
  shape->addWidget(new QLabel(QStringLiteral("Паралельних елементів у блоці (P)")));
  shape->addWidget(parallel);
  shape->addWidget(new QLabel(QStringLiteral("Розкид опору в блоці до")));
  shape->addWidget(max_ir_spread);
  shape->addStretch(1);
  shape->addWidget(compose_button);

  auto* grade_row = new QHBoxLayout;
  grade_row->addWidget(new QLabel(QStringLiteral("Групи:")));
  for (const auto& grade : grades) {
    auto* box = new QCheckBox(qtext(grade.empty() ? NO_GRADE : grade));
    // Rejected cells are left out at first, but the operator may tick their group.
    box->setChecked(grade != _reject_grade);
    // The label is not always the grade, since an empty one is shown as NO_GRADE; _request reads
    // this property and never the label.
    box->setProperty("grade", qtext(grade));
    grade_boxes.push_back(box);
    grade_row->addWidget(box);
  }
  grade_row->addStretch(1);
  grade_row->addWidget(min_spread);

  auto* rows = new QVBoxLayout;
  rows->addLayout(shape);
  rows->addLayout(grade_row);
  rows->addWidget(rule_label);
  return rows;
}

packs::PackRequest PackDialog::_request() const {
  // The grades ticked and nothing else, as `lab pack --grade` names them: none ticked is refused.
  std::vector<std::string> grades;
  for (const QCheckBox* box : grade_boxes) {
    if (box->isChecked()) grades.push_back(box->property("grade").toString().toStdString());
  }
  return {.series = series->value(),
          .parallel = parallel->value(),
          .grades = std::move(grades),
          .reject_grade = _reject_grade,
          .max_ir_spread_mohm = max_ir_spread->value(),
          .min_spread = min_spread->isChecked()};
}

// Keeps the request beside the result, because the heading and the saved pack must tell how this
// pack was matched even after the operator changes the boxes.
void PackDialog::compose() {
  _pack_saved = false;
  _matched_by = _request();
  try {
    _pack = packs::match(_candidates.cells, _matched_by);
  } catch (const packs::PackRefusal& refusal) {
    // A refusal also clears the previous pack, so that nothing left on screen or behind the
    // buttons passes for an answer to the new request.
    _pack.reset();
    model->set_pack(std::nullopt);
    export_button->setEnabled(false);
    _enable_saving();
    _show_result(refusal.what(), true);
    return;
  }
  model->set_pack(_pack);
  // Done after the model is filled, since the widths follow the contents.
  table->resizeColumnsToContents();
  export_button->setEnabled(true);
  _enable_saving();
  _show_result(fmt::format("{}. {}. Найбільший розкид опору в блоці: {:.1f} мОм. Залишилось елементів: {}",
                           packs::spread_text(*_pack), packs::weakest_text(*_pack), _pack->max_ir_spread_mohm(),
                           _pack->left_over.size()),
               false);
}

// The empty style removes the red that an earlier refusal left.
void PackDialog::_show_result(const std::string& text, bool refused) {
  result_label->setText(qtext(text));
  result_label->setStyleSheet(refused ? QStringLiteral("color: #b91c1c;") : QString());
}

void PackDialog::export_csv() {
  if (!_pack) return;
  const auto file = _save_file("Експорт CSV", "batareya", "CSV (*.csv)", packs::assignment_csv(*_pack));
  if (file) _show_result(fmt::format("{}. Збережено: {}", packs::spread_text(*_pack), strings::utf8(*file)), false);
}

// The callers check that there is a pack, as the file name takes its shape. Returns the path only
// when the file was written; a cancelled choice ends in silence, the failures caught below in a
// warning.
std::optional<std::filesystem::path> PackDialog::_save_file(const std::string& title, const std::string& stem,
                                                            const std::string& filter, std::string_view content) {
  // The filter must end in one pattern and a bracket. In "CSV (*.csv)", 11 characters long, the
  // last point is at 6, so 11 - 6 - 1 = 4 characters are taken: ".csv".
  const std::string extension = filter.substr(filter.rfind('.'), filter.size() - filter.rfind('.') - 1);
  const std::string name = fmt::format("{}-{}-{}{}", stem, packs::shape_text(_pack->series, _pack->parallel),
                                       QDate::currentDate().toString(Qt::ISODate).toStdString(), extension);
  const auto file = _dialogs.save_file(this, title, _last_folder / name, filter);
  if (!file) return std::nullopt;
  try {
    // Checked before writing, because the write would put the export in place of the database.
    refuse_replacing_database(*file, _database);
    files::write_atomically(*file, content);
  } catch (const ReplacesDatabase& refusal) {
    _dialogs.warn(this, "Файл не збережено", refusal.what());
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error& error) {
    _dialogs.warn(
        this, "Файл не збережено",
        files::failure_words("Не вдалося записати", error, *file) + ". Виберіть іншу теку або інше імʼя файлу.");
    return std::nullopt;
  }
  // Remembered only after a successful write, so the next export does not start in a folder that
  // failed.
  _last_folder = file->parent_path();
  return file;
}

}  // namespace stand::gui
