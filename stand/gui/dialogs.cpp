/*
 * Runs the operator's modal dialogs through Qt and turns their answers into plain C++ values.
 * Texts and paths go in as UTF-8 and are converted to QString on the way; a chosen path comes back
 * converted the other way. Both file choices set up their own QFileDialog and end in chosen(),
 * which runs it and turns a cancel into an absent path. A dialog blocks its caller until it
 * closes, while Qt goes on delivering events, timer ticks included.
 */
#include "stand/gui/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QUrl>

#include "stand/util/text.h"

namespace stand::gui {
namespace {

// Qt's own file dialog names a folder "Folder" whatever its translation, and a file by the
// system's language: the program's dialogs name both in Ukrainian.
class UkrainianFileTypes : public QFileIconProvider {
 public:
  QString type(const QFileInfo& info) const override {
    // A root is a directory too, so it is tested first; after isDir() it would be named a plain
    // folder.
    if (info.isRoot()) return QStringLiteral("Диск");
    if (info.isDir()) return QStringLiteral("Тека");
    if (info.isFile()) {
      // suffix() is what follows the last dot: "run.tar.gz" becomes "Файл GZ", a name without a
      // dot stays "Файл".
      return info.suffix().isEmpty() ? QStringLiteral("Файл") : QStringLiteral("Файл %1").arg(info.suffix().toUpper());
    }
    return QStringLiteral("Невідомо");
  }
};

class MessageBoxes : public Dialogs {
 public:
  void warn(QWidget* parent, const std::string& title, const std::string& text) override {
    QMessageBox::warning(parent, qtext(title), qtext(text));
  }
  // Each "yes" stops or starts discharges or leaves the program: a stray Enter must answer No.
  bool ask(QWidget* parent, const std::string& title, const std::string& text) override {
    return QMessageBox::question(parent, qtext(title), qtext(text), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  }
  std::optional<std::filesystem::path> save_file(QWidget* parent, const std::string& title,
                                                 const std::filesystem::path& suggested,
                                                 const std::string& filter) override {
    QFileDialog dialog(parent, qtext(title), qtext(strings::utf8(suggested)), qtext(filter));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    return chosen(dialog);
  }
  std::optional<std::filesystem::path> choose_folder(QWidget* parent, const std::string& title,
                                                     const std::filesystem::path& suggested) override {
    QFileDialog dialog(parent, qtext(title), qtext(strings::utf8(suggested)));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    return chosen(dialog);
  }

  bool print(QWidget* parent, const std::string& title, const std::function<void(QPagedPaintDevice&)>& paint) override {
    // Declared before the dialog, which holds a pointer to it and so must be destroyed first.
    QPrinter printer(QPrinter::HighResolution);
    QPrintDialog dialog(&printer, parent);
    dialog.setWindowTitle(qtext(title));
    if (dialog.exec() != QDialog::Accepted) return false;
    paint(printer);
    return true;
  }

 private:
  std::optional<std::filesystem::path> chosen(QFileDialog& dialog) {
    // The dialog does not own the provider, so it is a member, which outlives the dialogs built in
    // the calls above.
    dialog.setIconProvider(&_file_types);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return strings::path_from_utf8(dialog.selectedFiles().constFirst().toStdString());
  }

  UkrainianFileTypes _file_types;
};

}  // namespace

void Dialogs::open_folder(const std::filesystem::path& folder) {
  // fromLocalFile() takes the path literally: a "#" or "%" in a folder's name is not read as URL
  // syntax.
  QDesktopServices::openUrl(QUrl::fromLocalFile(qtext(strings::utf8(folder))));
}

std::unique_ptr<Dialogs> message_boxes() { return std::make_unique<MessageBoxes>(); }

bool shows_windows() {
  const QString platform = QGuiApplication::platformName();
  return platform != "offscreen" && platform != "minimal";
}

}  // namespace stand::gui
