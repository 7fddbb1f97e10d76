/*
 * Builds the whole dialog in the constructor from one local table, where each row becomes a name,
 * a path the mouse can select and a button. A row's index is also its line in the grid and its
 * slot in `paths` and `open_buttons`.
 */
#include "stand/gui/about_box.h"

#include <fmt/format.h>

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "stand/gui/guarded.h"
#include "stand/util/text.h"
#include "stand/version.h"

namespace stand::gui {
namespace {

struct Row {
  const char* name;
  std::filesystem::path shown;
  std::filesystem::path folder;  // what its button opens
};

}  // namespace

AboutBox::AboutBox(const folders::ProgramFiles& files, Dialogs& dialogs, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Про програму"));
  version_label = new QLabel(qtext(fmt::format("<b>Orvalda</b>, версія {}", build_label())));
  // The order must match the `Place` enum, because the public arrays are filled by row index. A
  // file's button opens the folder around it: for a log at /data/app.log it opens /data.
  const std::array<Row, PLACES> rows{{
      {"Тека програми", files.base, files.base},
      {"База результатів", files.database, files.database.parent_path()},
      {"Журнал", files.log, files.log.parent_path()},
      {"Налаштування", files.configuration, files.configuration.parent_path()},
  }};
  auto* grid = new QGridLayout;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    paths[i] = new QLabel(qtext(strings::utf8(rows[i].shown)));
    paths[i]->setTextInteractionFlags(Qt::TextSelectableByMouse);
    open_buttons[i] = new QPushButton(QStringLiteral("Відкрити теку"));
    // The folder is captured by value, since `rows` is gone once the constructor returns.
    connect(open_buttons[i], &QPushButton::clicked, this, [&dialogs, folder = rows[i].folder] {
      guarded("Про програму: відкрити теку", [&] { dialogs.open_folder(folder); });
    });
    const int line = static_cast<int>(i);
    grid->addWidget(new QLabel(qtext(rows[i].name)), line, 0);
    grid->addWidget(paths[i], line, 1);
    grid->addWidget(open_buttons[i], line, 2);
  }
  grid->setColumnStretch(1, 1);
  auto* close = new QDialogButtonBox(QDialogButtonBox::Close);
  // The Close button has the reject role, so the box emits `rejected` for it.
  connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(version_label);
  layout->addLayout(grid);
  layout->addWidget(close);
}

}  // namespace stand::gui
