/*
 * Builds the window's widgets over the runtime and turns each click into a call on it. The
 * configuration fills the operator and stand fields at construction; from then on the fields are
 * the source, and save_config copies them back. Actions on one position go to the runtime first
 * and then refresh that card at once, while the 200 ms timer keeps all cards and the upload line
 * current and drives the close check. Trouble that belongs to no position is kept in two strings,
 * from which _show_status rebuilds the status line.
 */
#include "stand/gui/main_window.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "stand/gui/about_box.h"
#include "stand/gui/card_grid.h"
#include "stand/gui/guarded.h"
#include "stand/gui/history.h"
#include "stand/gui/position_card.h"
#include "stand/packs/stock.h"
#include "stand/upload/lab_history.h"
#include "stand/upload/lab_packs.h"
#include "stand/upload/upload_line.h"
#include "stand/util/files.h"
#include "stand/util/logging.h"
#include "stand/version.h"

namespace stand::gui {
namespace {

// Looked up at each call, so nothing at namespace scope touches the logging while the program is
// still loading.
std::shared_ptr<spdlog::logger> log() { return logging::get("main_window"); }

constexpr int OPERATOR_MIN_WIDTH = 160;    // px
constexpr int STAND_WIDTH = 60;            // px
constexpr int SYNC_LABEL_MIN_WIDTH = 220;  // px, about half the longest upload state
const QSize HISTORY_SIZE(1280, 720);       // px: every column of the list and a readable chart

// {1, 3} gives "1, 3"; an empty list gives an empty string.
std::string joined(const std::vector<int>& numbers) { return fmt::format("{}", fmt::join(numbers, ", ")); }

constexpr const char* NEEDS_OPERATOR_STYLE = "color: #b91c1c;";  // the cards' red for what needs the operator

}  // namespace

std::string config_not_saved(const std::exception& failure) {
  return files::failure_words("Не вдалося зберегти налаштування у файл", failure);
}

// The base folder's fallback calls config(), which reads `_runtime`, so `_runtime` has to stay
// declared before `_base_folder`: members are initialised in the order of their declaration.
MainWindow::MainWindow(std::shared_ptr<StandRuntime> runtime, WindowOptions options)
    : _runtime(std::move(runtime)),
      _dialogs(options.dialogs ? std::move(options.dialogs) : message_boxes()),
      _base_folder(options.base_folder.empty() ? config()->path().parent_path() : options.base_folder) {
  setWindowTitle(qtext(fmt::format("Orvalda: прототип · версія {}", build_label())));
  rows = new QVBoxLayout(this);
  rows->setContentsMargins(6, 6, 6, 6);  // every pixel counts for four cards in 1000 px
  rows->addLayout(_top_row());
  status_line = new QLabel;
  status_line->setWordWrap(true);
  status_line->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_line->setStyleSheet(QLatin1String(NEEDS_OPERATOR_STYLE));
  status_line->hide();
  rows->addWidget(status_line);
  // The stretch of 1 gives the cards the spare height; the top row and the status line keep their
  // own.
  rows->addWidget(_card_grid(), 1);

  timer = new QTimer(this);
  timer->setInterval(TICK_EVERY);
  connect(timer, &QTimer::timeout, this, [this] { guarded("MainWindow::tick", [this] { tick(); }); });
  timer->start();
  // Fills the upload line now rather than leave it blank until the first tick; it needs the label
  // that _top_row made.
  update_queue_label();
}

MainWindow::~MainWindow() {
  // Hidden while still whole: a box that loses its focus as the window goes hands its text to the
  // window, which must not be half destroyed by then.
  hide();
  // The QPointer is null once the history has been closed and deleted, and deleting null does
  // nothing.
  delete _history.data();  // it answers through `_dialogs`, which goes before Qt's children do
  timer->stop();
}

// Called once, before anything that reads these widgets. Edits to the operator and stand fields
// stay in the fields until save_config stores them.
QLayout* MainWindow::_top_row() {
  operator_ = new QLineEdit(qtext(config()->operator_));
  operator_->setPlaceholderText(QStringLiteral("хто працює"));
  operator_->setMinimumWidth(OPERATOR_MIN_WIDTH);
  stand = new QLineEdit(qtext(config()->stand));
  stand->setFixedWidth(STAND_WIDTH);
  start_all_button = new QPushButton(QStringLiteral("Старт усім"));
  stop_all_button = new QPushButton(QStringLiteral("Стоп усім"));
  copy_button = new QPushButton(QStringLiteral("Копіювати налаштування усім"));
  copy_button->setToolTip(QStringLiteral("Струм, поріг і очікувану ємність позиції 1 переписати на всі інші позиції"));
  // Position 1 is copied to the others, so a stand with one position has nothing to copy to.
  copy_button->setEnabled(slots().size() > 1);
  sync_label = new QLabel;
  sync_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // A long upload state takes two lines rather than widen the window.
  sync_label->setWordWrap(true);
  sync_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  sync_label->setMinimumWidth(SYNC_LABEL_MIN_WIDTH);
  sync_button = new QPushButton(QStringLiteral("Надіслати в таблицю"));
  history_button = new QPushButton(QStringLiteral("Історія"));
  about_button = new QToolButton;
  about_button->setText(QStringLiteral("?"));
  about_button->setToolTip(QStringLiteral("Про програму: версія і де лежать база, журнал і налаштування"));
  about_button->setAccessibleName(QStringLiteral("Про програму"));

  _connect(start_all_button, "Старт усім", &MainWindow::start_all);
  _connect(stop_all_button, "Стоп усім", &MainWindow::stop_all);
  _connect(copy_button, "Копіювати налаштування усім", &MainWindow::copy_settings);
  _connect(sync_button, "Надіслати в таблицю", &MainWindow::flush_queue);
  _connect(history_button, "Історія", &MainWindow::open_history);
  // Connected by hand because _connect takes a QPushButton and an action returning void, and this
  // is a QToolButton whose action returns the box.
  connect(about_button, &QToolButton::clicked, this, [this] { guarded("Про програму", [this] { open_about(); }); });

  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Оператор")));
  row->addWidget(operator_);
  row->addWidget(new QLabel(QStringLiteral("Стенд")));
  row->addWidget(stand);
  row->addWidget(start_all_button);
  row->addWidget(stop_all_button);
  row->addWidget(copy_button);
  // The upload line takes the spare width, its text at the right end, and stands above its
  // button and the history's, which end the row: side by side they would widen the window past
  // the 1000 px start-up gives it.
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(sync_button);
  buttons->addWidget(about_button);
  buttons->addWidget(history_button);
  auto* upload = new QVBoxLayout;
  upload->setSpacing(2);
  upload->addWidget(sync_label);
  upload->addLayout(buttons);
  row->addLayout(upload, 1);
  return row;
}

QWidget* MainWindow::_card_grid() {
  // The cards stand in the order of the runtime's slots. A second call would append a second set,
  // so this runs only while the window is built.
  for (const auto& slot : slots()) _cards.push_back(new PositionCard(slot->position->number, *this));
  return new CardGrid(_cards);
}

// `where` is kept as a bare pointer for as long as the button is connected, so it must be a string
// literal or something else that lives as long.
void MainWindow::_connect(QPushButton* button, const char* where, void (MainWindow::*action)()) {
  connect(button, &QPushButton::clicked, this, [this, where, action] { guarded(where, [&] { (this->*action)(); }); });
}

// The close check comes last because it may open a modal box, under which the timer goes on
// calling this method; the cards and the upload line are fresh by then.
void MainWindow::tick() {
  _refresh_cards();
  update_queue_label();
  _check_close();
}

void MainWindow::_refresh_cards() {
  for (auto* card : _cards) card->refresh();
}

// Null when no card has that number; callers then skip the refresh and still hand the runtime's
// answer on.
PositionCard* MainWindow::_card(int number) const {
  const auto found = std::find_if(_cards.begin(), _cards.end(),
                                  [number](const PositionCard* card) { return card->number() == number; });
  return found != _cards.end() ? *found : nullptr;
}

// The empty string means success, and start_all relies on that to tell a start from a refusal. A
// configuration that cannot be saved does not turn a start into a refusal: save_config reports the
// failure itself and the result stays empty.
std::string MainWindow::start_position(int number, bool quiet) {
  const Plan plan = _runtime->plan(number, operator_name(), stand_number());
  const std::optional<Refusal> refusal = _runtime->start(number, plan);
  if (refusal) {
    if (!quiet) warn(refusal->title, refusal->text);
  } else {
    save_config(quiet);
  }
  if (PositionCard* card = _card(number)) card->refresh();
  return refusal ? refusal->text : "";
}

// The card is refreshed here so that the stop shows at once and not at the next tick.
void MainWindow::stop_position(int number, std::string_view who) {
  _runtime->stop(number, who);
  if (PositionCard* card = _card(number)) card->refresh();
}

// The card is refreshed after a refusal too, so that it shows what the runtime holds and not what
// was asked for.
std::optional<std::string_view> MainWindow::set_setpoint(int number, Action action, double value) {
  const auto refusal = _runtime->set(number, action, value);
  if (PositionCard* card = _card(number)) card->refresh();
  return refusal;
}

std::optional<std::string_view> MainWindow::enter_setpoint(int number, Action action, const std::string& typed) {
  const auto refusal = _runtime->enter(number, action, typed);
  if (PositionCard* card = _card(number)) card->refresh();
  return refusal;
}

// With the lab database the lab's packs count, and this stand's file keeps a copy.
std::shared_ptr<PackShelf> MainWindow::pack_shelf() {
  // Without a lab database the pointer is null and the stand's own storage serves as the shelf.
  // The configuration is read at each call, so every caller gets a shelf for the settings of that
  // moment.
  if (auto lab = lab_packs_of(*config())) return std::make_shared<packs::LabFirstShelf>(std::move(lab), storage());
  return storage();
}

void MainWindow::open_history() {
  // A second click while the history is open only brings that window to the front. The operator is
  // passed as a function that reads the field when called, so a name typed after the opening
  // counts.
  if (!_history) {
    _history =
        new HistoryWindow(storage(), *_dialogs, this, lab_history_of(*config()), config()->grading.reject,
                          {.shelf = pack_shelf(), .operator_ = [this] { return operator_->text().toStdString(); }});
    _history->setAttribute(Qt::WA_DeleteOnClose);
    _history->resize(HISTORY_SIZE);
  }
  _history->show();
  _history->raise();
  _history->activateWindow();
}

HistoryWindow* MainWindow::history() const { return _history; }

// Each call makes a new box, which deletes itself on closing; the returned pointer is good only
// until then.
AboutBox* MainWindow::open_about() {
  const auto files = folders::program_files(_base_folder, config()->path(), config()->resolve_file(config()->database));
  auto* box = new AboutBox(files, *_dialogs, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
  return box;
}

// Only wakes the worker and returns, so the window does not wait for the upload. Either text set
// here lasts until update_queue_label writes its own at the next tick.
void MainWindow::flush_queue() {
  const auto& sync_worker = _runtime->sync_worker();
  if (!sync_worker) {
    sync_label->setText(QStringLiteral("таблиця не налаштована"));
    return;
  }
  sync_worker->request();
  sync_label->setText(QStringLiteral("синхронізацію заплановано"));  // until the next tick
}

void MainWindow::update_queue_label() {
  const auto& sync_worker = _runtime->sync_worker();
  if (!sync_worker) {
    sync_label->setText(QStringLiteral("таблиця не налаштована; результати зберігаються локально"));
    return;
  }
  const UploadLine line = upload_line(*sync_worker);
  sync_label->setText(qtext(line.text));
  sync_label->setToolTip(qtext(line.tooltip));
  // The empty style takes the red off again once the operator is no longer needed.
  sync_label->setStyleSheet(line.needs_operator ? QLatin1String(NEEDS_OPERATOR_STYLE) : QLatin1String());
}

// With nothing running there is no question, yet the stop still goes to the runtime. The count
// serves the question alone and does not limit what is stopped.
void MainWindow::stop_all() {
  const int running = _runtime->running_count();
  if (running > 0 && !ask("Стоп усім", fmt::format("Зупинити всі тести на стенді? Зараз іде: {}", running))) return;
  _runtime->stop_all();
  _refresh_cards();
}

void MainWindow::start_all() {
  if (operator_name().empty()) {
    warn("Немає оператора", "Спершу вкажіть, хто працює");
    return;
  }
  // Taken before the question, so a position may change while the box is open; its start is then
  // refused and listed with the others.
  const std::vector<int> numbers = _runtime->startable();
  if (numbers.empty()) {
    warn("Старт усім", "Немає вільних позицій для запуску");
    return;
  }
  if (!ask("Старт усім", fmt::format("Запустити розряд на позиціях: {}?", joined(numbers)))) return;

  std::vector<std::string> refused;
  // One refusal does not hold up the rest. With positions 1, 2 and 3 of which 2 refuses, 1 and 3
  // start, and a single box at the end names position 2 with its reason. The starts are quiet so
  // that no box opens between them.
  for (const int number : numbers) {
    const std::string reason = start_position(number, true);
    if (!reason.empty()) refused.push_back(fmt::format("позиція {}: {}", number, reason));
  }
  if (!refused.empty()) warn("Запущено не все", fmt::format("{}", fmt::join(refused, "\n")));
}

// Position 1 is the source; a position whose discharge runs or is being started keeps its own.
void MainWindow::copy_settings() {
  const StandRuntime::Copied copied = _runtime->copy_settings();
  if (copied.refusal) {
    warn(copied.refusal->title, copied.refusal->text);
    return;
  }
  _refresh_cards();
  save_config();
  // Shown after saving, so the positions that did take the settings are stored whatever was
  // skipped.
  if (!copied.skipped.empty()) {
    warn("Скопійовано не всім",
         fmt::format("Там, де йде розряд, уставки не змінено: позиції {}", joined(copied.skipped)));
  }
}

void MainWindow::warn(const std::string& title, const std::string& text) { _dialogs->warn(this, title, text); }

bool MainWindow::ask(const std::string& title, const std::string& text) { return _dialogs->ask(this, title, text); }

std::string MainWindow::operator_name() const { return operator_->text().trimmed().toStdString(); }

std::string MainWindow::stand_number() const {
  const QString text = stand->text().trimmed();
  return text.isEmpty() ? "1" : text.toStdString();
}

void MainWindow::save_config(bool quiet) {
  // A reference into the runtime's configuration: the new operator and stand stay in memory even
  // when writing the file fails.
  Config& settings = *config();
  settings.operator_ = operator_name();
  settings.stand = stand_number();
  try {
    settings.save();
  } catch (const std::exception& e) {
    const std::string text = config_not_saved(e);
    log()->error("{} ({})", text, e.what());
    // Kept apart from the stand's notice, so that a later successful save clears this text and
    // leaves the notice standing.
    _save_failure = text;
    _show_status();
    if (!quiet) warn("Налаштування не збережено", text);
    return;
  }
  _save_failure.clear();  // saved: an earlier failure no longer holds
  _show_status();
}

void MainWindow::set_stand_notice(std::string text) {
  _stand_notice = std::move(text);
  _show_status();
}

// Rebuilt from both strings at each change: the notice first, the failed save under it, and the
// line hidden when both are empty.
void MainWindow::_show_status() {
  std::vector<std::string> lines;
  for (const std::string* line : {&_stand_notice, &_save_failure}) {
    if (!line->empty()) lines.push_back(*line);
  }
  status_line->setText(qtext(fmt::format("{}", fmt::join(lines, "\n"))));
  status_line->setVisible(!lines.empty());
}

// The timer stops first, so that no tick reaches the runtime after its workers are closed.
void MainWindow::stop_workers() {
  timer->stop();
  _runtime->close();
}

}  // namespace stand::gui
