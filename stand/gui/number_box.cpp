#include "stand/gui/number_box.h"

#include <QLineEdit>
#include <QLocale>

namespace stand::gui {

NumberBox::NumberBox(const SetpointLimits& limits, QWidget* parent) : QDoubleSpinBox(parent), _limits(limits) {
  setLocale(QLocale::c());  // shown as "2.80 В" like every other number of the program
  setDecimals(limits.decimals);
  setRange(limits.min, limits.max);
  setSingleStep(limits.step);
  const auto unit = QString::fromUtf8(limits.unit.data(), static_cast<qsizetype>(limits.unit.size()));
  setSuffix(QStringLiteral(" ") + unit);
  // Keys and pastes change the editor's text; arrows and values set by the program only the box's.
  connect(lineEdit(), &QLineEdit::textChanged, this, [this] { _text_changed(); });
  connect(this, &QDoubleSpinBox::textChanged, this, [this] { _text_changed(); });
}

QString NumberBox::_number_part(const QString& text) const {
  QString number = text;
  if (number.startsWith(prefix())) number.remove(0, prefix().size());
  if (number.endsWith(suffix())) number.chop(suffix().size());
  return number;
}

void NumberBox::_text_changed() {
  const QString typed = cleanText();
  if (_limits.read(typed.toStdString())) {
    _typed.reset();
  } else {
    _typed = typed;
  }
  if (_told && !signalsBlocked()) _told(typed);
}

void NumberBox::show_value(double value) {
  _typed.reset();
  setValue(value);  // puts the value's text into the editor even when the value is the same
}

// Never Invalid: every key and every paste goes into the box, so that nothing the operator typed
// is dropped and the rest taken for a value.
QValidator::State NumberBox::validate(QString& input, int&) const {
  return _limits.read(_number_part(input).toStdString()) ? QValidator::Acceptable : QValidator::Intermediate;
}

double NumberBox::valueFromText(const QString& text) const {
  return _limits.read(_number_part(text).toStdString()).value_or(value());
}

void NumberBox::fixup(QString&) const {}

QString NumberBox::textFromValue(double value) const { return _typed ? *_typed : QDoubleSpinBox::textFromValue(value); }

}  // namespace stand::gui
