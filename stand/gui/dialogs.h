#pragma once

// The operator's dialogs, behind one seam: the program shows the platform's standard message
// boxes, tests answer in their place.

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QPagedPaintDevice;
class QWidget;

namespace stand::gui {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A modal warning over `parent` with an OK button.
  virtual void warn(QWidget* parent, const std::string& title, const std::string& text) = 0;
  // A modal question over `parent` with Yes and No, No the default; true only for Yes.
  virtual bool ask(QWidget* parent, const std::string& title, const std::string& text) = 0;
  // A modal choice of a file to write, starting at `suggested`; `filter` as Qt writes it
  // ("CSV (*.csv)"). Absent when the operator cancels.
  virtual std::optional<std::filesystem::path> save_file(QWidget* parent, const std::string& title,
                                                         const std::filesystem::path& suggested,
                                                         const std::string& filter) = 0;
  // A modal choice of a folder to write into, starting at `suggested`. Absent when the operator cancels.
  virtual std::optional<std::filesystem::path> choose_folder(QWidget* parent, const std::string& title,
                                                             const std::filesystem::path& suggested) = 0;
  // Shows `folder` in the desktop's file manager.
  virtual void open_folder(const std::filesystem::path& folder);

  // A modal choice of a printer; once chosen, `paint` draws the pages on it. False when the
  // operator cancels.
  virtual bool print(QWidget* parent, const std::string& title,
                     const std::function<void(QPagedPaintDevice&)>& paint) = 0;
};

// The platform's QMessageBox warning and question, and its file dialog.
std::unique_ptr<Dialogs> message_boxes();

// Whether Qt's platform shows windows to a person: not the offscreen or minimal one, where a
// modal box would wait for a click that never comes.
bool shows_windows();

// Our texts are UTF-8 std::strings; Qt's are QStrings.
inline QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace stand::gui
