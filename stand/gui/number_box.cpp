#include "stand/gui/number_box.h"

#include <QLocale>
#include <charconv>
#include <string>

namespace stand::gui {
namespace {

bool is_digit(QChar c) { return c >= u'0' && c <= u'9'; }  // not the other scripts' digits
bool is_separator(QChar c) { return c == u',' || c == u'.'; }

// Locale-free: the C library's strtod would read "1.5" as 1 under a locale with a decimal comma.
std::optional<double> parsed(const QString& number) {
  const std::string text = number.toStdString();
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

NumberBox::NumberBox(const SetpointLimits& limits, QWidget* parent) : QDoubleSpinBox(parent) {
  setLocale(QLocale::c());  // shown as "2.80 В" like every other number of the program
  setDecimals(limits.decimals);
  setRange(limits.min, limits.max);
  setSingleStep(limits.step);
  const auto unit = QString::fromUtf8(limits.unit.data(), static_cast<qsizetype>(limits.unit.size()));
  setSuffix(QStringLiteral(" ") + unit);
}

std::optional<QString> NumberBox::_number_of(const QString& text) const {
  QString number = text;
  if (!prefix().isEmpty() && number.startsWith(prefix())) number.remove(0, prefix().size());
  if (!suffix().isEmpty() && number.endsWith(suffix())) number.chop(suffix().size());
  number = number.trimmed();

  int position = 0;
  if (position < number.size() && number[position] == u'-' && minimum() < 0.0) ++position;
  while (position < number.size() && is_digit(number[position])) ++position;
  if (position < number.size() && is_separator(number[position])) {
    number[position] = u'.';
    const int separator = position++;
    while (position < number.size() && is_digit(number[position])) ++position;
    if (position - separator - 1 > decimals()) return std::nullopt;
  }
  if (position != number.size()) return std::nullopt;
  return number;
}

QValidator::State NumberBox::validate(QString& input, int&) const {
  const auto number = _number_of(input);
  if (!number) return QValidator::Invalid;
  const auto value = parsed(*number);
  if (!value) return QValidator::Intermediate;  // no digit yet: "", "-", ","
  if (*value >= minimum() && *value <= maximum()) return QValidator::Acceptable;
  // More digits only take the number further from zero: past a bound on its own side no key helps.
  const bool past_the_far_bound = (*value > maximum() && *value > 0.0) || (*value < minimum() && *value < 0.0);
  return past_the_far_bound ? QValidator::Invalid : QValidator::Intermediate;
}

double NumberBox::valueFromText(const QString& text) const {
  const auto number = _number_of(text);
  const auto value = number ? parsed(*number) : std::nullopt;
  return value.value_or(this->value());
}

void NumberBox::fixup(QString&) const {}

}  // namespace stand::gui
