#pragma once

// "Про програму": the version, and where this copy of the program keeps its files, each with a
// button that shows its folder, so that a lab finds its results, log and configuration.

#include <QDialog>
#include <array>

#include "stand/gui/dialogs.h"
#include "stand/util/base_folder.h"

class QLabel;
class QPushButton;

namespace stand::gui {

class AboutBox : public QDialog {
 public:
  // The places, in the order the box lists them.
  enum Place : std::size_t { BASE, DATABASE, LOG, CONFIGURATION, PLACES };

  // `dialogs` opens the folders and must outlive the box.
  AboutBox(const folders::ProgramFiles& files, Dialogs& dialogs, QWidget* parent = nullptr);

  // Owned through Qt's parenthood.
  QLabel* version_label;
  std::array<QLabel*, PLACES> paths;
  std::array<QPushButton*, PLACES> open_buttons;  // "Відкрити теку"
};

}  // namespace stand::gui
