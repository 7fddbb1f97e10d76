#include "stand/gui/dialogs.h"

#include <QMessageBox>

namespace stand::gui {
namespace {

class MessageBoxes : public Dialogs {
 public:
  void warn(QWidget* parent, const std::string& title, const std::string& text) override {
    QMessageBox::warning(parent, qtext(title), qtext(text));
  }
  bool ask(QWidget* parent, const std::string& title, const std::string& text) override {
    return QMessageBox::question(parent, qtext(title), qtext(text), QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
  }
};

}  // namespace

std::unique_ptr<Dialogs> message_boxes() { return std::make_unique<MessageBoxes>(); }

}  // namespace stand::gui
