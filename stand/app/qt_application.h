#pragma once

// The program's Qt application object, made once per start and again for a failed start's box.
// Qt ends a program whose platform cannot start (no display, an X server that refuses it) with an
// abort and English lines; here the operator reads why in Ukrainian and the status says it too.

#include <QApplication>
#include <array>
#include <optional>
#include <string>

namespace stand::app {

constexpr const char* NO_DISPLAY_TEXT =
    "zapusk: немає дисплея, вікно програми ніде показати. Запустіть програму в графічному сеансі; для перевірки без "
    "екрана: QT_QPA_PLATFORM=offscreen zapusk --smoke-test";

class QtApplication {
 public:
  // Makes Qt's application unless one exists (a test's), with only the program's name as its
  // arguments, so that Qt takes none of ours for its own; numbers in the locale-free form and Qt's
  // own texts in Ukrainian. Where Qt finds no display, writes NO_DISPLAY_TEXT with Qt's reason to
  // standard error and ends the process with `status_without_display`. On a platform that shows
  // windows, a failed start's box is Qt's from then on (platform::show_error_box).
  explicit QtApplication(int status_without_display);
  QtApplication(const QtApplication&) = delete;
  QtApplication& operator=(const QtApplication&) = delete;

 private:
  std::string _name = "zapusk";
  int _argc = 1;
  std::array<char*, 2> _argv{_name.data(), nullptr};
  std::optional<QApplication> _owned;
};

}  // namespace stand::app
