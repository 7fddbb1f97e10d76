#include "stand/gui/dialogs.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>

#include "stand/util/text.h"

namespace stand::gui {
namespace {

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
    const QString chosen =
        QFileDialog::getSaveFileName(parent, qtext(title), qtext(strings::utf8(suggested)), qtext(filter));
    if (chosen.isEmpty()) return std::nullopt;
    return strings::path_from_utf8(chosen.toStdString());
  }
  std::optional<std::filesystem::path> choose_folder(QWidget* parent, const std::string& title,
                                                     const std::filesystem::path& suggested) override {
    const QString chosen = QFileDialog::getExistingDirectory(parent, qtext(title), qtext(strings::utf8(suggested)));
    if (chosen.isEmpty()) return std::nullopt;
    return strings::path_from_utf8(chosen.toStdString());
  }
};

}  // namespace

std::unique_ptr<Dialogs> message_boxes() { return std::make_unique<MessageBoxes>(); }

bool shows_windows() {
  const QString platform = QGuiApplication::platformName();
  return platform != "offscreen" && platform != "minimal";
}

}  // namespace stand::gui
