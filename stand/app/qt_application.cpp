#include "stand/app/qt_application.h"

#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "stand/gui/dialogs.h"
#include "stand/gui/numbers_locale.h"
#include "stand/gui/standard_texts.h"
#include "stand/util/platform.h"
#include "stand/version.h"

namespace stand::app {
namespace {

// Where the packaged build carries Qt's Ukrainian texts: installed, in share/zapusk beside the
// program's bin folder; in its build tree, beside the program. A development build uses Qt's own.
std::optional<std::filesystem::path> translations_folder() {
  if (!packaged()) return std::nullopt;
  const std::filesystem::path program_folder = std::filesystem::canonical(platform::executable_path()).parent_path();
  const std::filesystem::path installed = program_folder.parent_path() / "share" / "zapusk" / "translations";
  std::error_code ignored;
  return std::filesystem::is_directory(installed, ignored) ? installed : program_folder / "translations";
}

// What Qt says while its platform starts, held back: after a fatal message Qt aborts, so the
// handler says why in the operator's words and ends the process first. Qt's reasons follow for
// support.
struct PlatformStart {
  static inline int status = 1;
  static inline std::vector<QString> held;

  static void handle(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
    held.push_back(message);
    if (type != QtFatalMsg) return;
    std::fputs(NO_DISPLAY_TEXT, stderr);
    std::fputs("\n", stderr);
    for (const QString& line : held) std::fprintf(stderr, "  Qt: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(status);
  }
};

void show_failure_box(const std::string& title, const std::string& text) {
  const QtApplication qt(EXIT_FAILURE);  // the start's own application has gone with its failure
  QMessageBox::critical(nullptr, gui::qtext(title), gui::qtext(text));
}

}  // namespace

QtApplication::QtApplication(int status_without_display) {
  if (QApplication::instance() == nullptr) {
    PlatformStart::status = status_without_display;
    PlatformStart::held.clear();
    const QtMessageHandler previous = qInstallMessageHandler(&PlatformStart::handle);
    _owned.emplace(_argc, _argv.data());
    qInstallMessageHandler(previous);
    for (const QString& message : PlatformStart::held) qWarning("%s", qUtf8Printable(message));
    PlatformStart::held.clear();
    if (gui::shows_windows()) platform::use_error_box(&show_failure_box);
  }
  gui::keep_numbers_locale_free();
  gui::use_ukrainian_standard_texts(translations_folder());
}

}  // namespace stand::app
